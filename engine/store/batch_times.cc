/*
 * Keeps, for each committed write batch, its cursor range and commit time in _korvane_batch_times,
 * and answers two kinds of question from it: the creation time of one cursor, and the cursor
 * ranges created since an instant or of unknown time. Both range queries go through one helper
 * that reads one row past the caller's cap, so that "too many" can be told apart from "exactly
 * enough". Times are stored so that they never fall as cursors rise. settle_batch_times reconciles
 * the table with the last cursor handed out, once that cursor is known at open.
 */
#include "engine/store/batch_times.h"

#include <algorithm>
#include <chrono>
#include <string>


namespace korvane {

namespace {

sql::SqlResult<std::optional<std::vector<CursorRange>>> ranges(sql::Connection& conn, std::string_view sql,
                                                               size_t most, std::optional<int64_t> instant) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Reading one row past the cap shows whether the cap was exceeded without a count; for example,
  // most = 3 gives LIMIT 4, and a fourth row means too many.
  const int64_t room = static_cast<int64_t>(most) + 1;
  // With an instant, ?1 is the instant and ?2 the limit; without one, ?1 is the limit. This
  // matches the two statements below.
  auto bound = instant ? stmt->bind_all(*instant, room) : stmt->bind_all(room);
  if (!bound) return std::unexpected(bound.error());
  std::vector<CursorRange> found;
  auto read = stmt->each_row([&]() -> sql::SqlResult<void> {
    found.emplace_back(stmt->column_int64(0), stmt->column_int64(1));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Too many rows gives an empty optional, which the caller can tell apart from an empty vector
  // meaning no batch matched.
  if (found.size() > most) return std::optional<std::vector<CursorRange>>{};
  // The statements have no ORDER BY, so cursor order comes from this sort, by first cursor and
  // then by last.
  std::sort(found.begin(), found.end());
  return std::optional<std::vector<CursorRange>>{std::move(found)};
}

}  // namespace

int64_t epoch_seconds_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

sql::SqlResult<void> record_batch_time(sql::Connection& conn, int64_t first, int64_t last, int64_t now) {
  // The stored time is the larger of `now` and the time of the nearest earlier batch of known
  // time. For example, a previous batch at 1000 and now = 990 stores 1000, so a clock stepping
  // back never breaks the order.
  auto done = conn.execute(
      "INSERT OR REPLACE INTO _korvane_batch_times(first_cursor, last_cursor, created_at) VALUES(?1, ?2, MAX(?3, "
      "COALESCE((SELECT created_at FROM _korvane_batch_times WHERE first_cursor < ?1 AND created_at IS NOT NULL "
      "ORDER BY first_cursor DESC LIMIT 1), ?3)))",
      first, last, now);
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<std::optional<int64_t>> recorded_creation_time(sql::Connection& conn, int64_t cursor) {
  // The batch that begins last at or before the cursor is the only one that can hold it.
  auto stmt = conn.prepare_cached(
      "SELECT created_at, last_cursor FROM _korvane_batch_times WHERE first_cursor <= ?1 ORDER BY first_cursor DESC "
      "LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, cursor); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  std::optional<int64_t> time;
  // A NULL time marks a range of unknown time. The nearest batch must also reach the cursor: with
  // batches 1..5 and 10..12, cursor 7 finds 1..5, whose last cursor 5 is below 7, so the result is
  // none.
  if (*row && stmt->column_type(0) == sql::kColumnInteger && stmt->column_int64(1) >= cursor) {
    time = stmt->column_int64(0);
  }
  (void)stmt->reset();
  return time;
}

sql::SqlResult<std::optional<std::vector<CursorRange>>> batches_since(sql::Connection& conn, int64_t instant,
                                                                      size_t most) {
  return ranges(conn, "SELECT first_cursor, last_cursor FROM _korvane_batch_times WHERE created_at >= ?1 LIMIT ?2", most,
                instant);
}

sql::SqlResult<std::optional<std::vector<CursorRange>>> ranges_of_unknown_time(sql::Connection& conn, size_t most) {
  return ranges(conn, "SELECT first_cursor, last_cursor FROM _korvane_batch_times WHERE created_at IS NULL LIMIT ?1",
                most, std::nullopt);
}

sql::SqlResult<void> settle_batch_times(sql::Connection& writer, uint64_t last) {
  // Caps the unsigned cursor at INT64_MAX so that it binds as a signed 64-bit value.
  const int64_t last_cursor = last > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(last);
  auto beyond = writer.query_int64("SELECT 1 FROM _korvane_batch_times WHERE last_cursor > ?1 LIMIT 1", last_cursor);
  if (!beyond) return std::unexpected(beyond.error());
  auto covered = writer.query_int64("SELECT MAX(last_cursor) FROM _korvane_batch_times");
  if (!covered) return std::unexpected(covered.error());
  // The highest cursor any range reaches, capped at last, and 0 for an empty table. For example, a
  // table reaching 80 with last = 100 gives 80, and 81..100 is added below.
  const int64_t covered_to = std::min(covered->value_or(0), last_cursor);
  // When nothing changes, returns without opening a transaction.
  if (!beyond->has_value() && covered_to >= last_cursor) return {};
  auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  if (beyond->has_value()) {
    // Ranges that begin past last are deleted first, so the update below only trims ranges that
    // straddle last.
    if (auto ok = writer.execute("DELETE FROM _korvane_batch_times WHERE first_cursor > ?1", last_cursor); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = writer.execute("UPDATE _korvane_batch_times SET last_cursor = ?1 WHERE last_cursor > ?1", last_cursor);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Fills the gap after the highest range with one range of unknown time, so that every cursor up
  // to last lies in a range.
  if (covered_to < last_cursor) {
    auto ok = writer.execute("INSERT INTO _korvane_batch_times(first_cursor, last_cursor, created_at) VALUES(?1, ?2, NULL)",
                             covered_to + 1, last_cursor);
    if (!ok) return std::unexpected(ok.error());
  }
  return tx->commit();
}

}  // namespace korvane
