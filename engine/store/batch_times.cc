#include "engine/store/batch_times.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "engine/store/stored_cursor.h"

namespace korvane {

namespace {

constexpr char kCompleteFromKey[] = "batch_times_complete_from";

sql::SqlResult<void> store_complete_from(sql::Connection& writer, int64_t cursor) {
  auto done = writer.execute("INSERT OR REPLACE INTO _korvane_open_state(key, value) VALUES(?1, ?2)", kCompleteFromKey,
                             std::to_string(cursor));
  if (!done) return std::unexpected(done.error());
  return {};
}

// What settling the file changes: the batches cut back, and the new complete-from cursor.
struct Settlement {
  bool cut = false;
  std::optional<int64_t> complete_from;
};

sql::SqlResult<Settlement> settlement(sql::Connection& writer, int64_t last) {
  Settlement s;
  auto beyond = writer.query_int64("SELECT 1 FROM _korvane_batch_times WHERE last_cursor > ?1 LIMIT 1", last);
  if (!beyond) return std::unexpected(beyond.error());
  s.cut = beyond->has_value();
  auto recorded = writer.query_int64("SELECT MAX(last_cursor) FROM _korvane_batch_times");
  if (!recorded) return std::unexpected(recorded.error());
  auto stored = batch_times_complete_from(writer);
  if (!stored) return std::unexpected(stored.error());
  const int64_t recorded_last = std::min(recorded->value_or(0), last);
  if (!*stored || recorded_last < last) s.complete_from = std::max(stored->value_or(0), last + 1);
  return s;
}

}  // namespace

int64_t epoch_seconds_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

sql::SqlResult<void> record_batch_time(sql::Connection& conn, int64_t first, int64_t last, int64_t now) {
  auto done = conn.execute(
      "INSERT OR REPLACE INTO _korvane_batch_times(first_cursor, last_cursor, created_at) VALUES(?1, ?2, MAX(?3, "
      "COALESCE((SELECT created_at FROM _korvane_batch_times WHERE first_cursor < ?1 ORDER BY first_cursor DESC "
      "LIMIT 1), ?3)))",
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
  if (*row && stmt->column_type(0) == sql::kColumnInteger && stmt->column_int64(1) >= cursor) {
    time = stmt->column_int64(0);
  }
  (void)stmt->reset();
  return time;
}

sql::SqlResult<std::optional<int64_t>> batch_times_complete_from(sql::Connection& conn) {
  auto stored = conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1", kCompleteFromKey);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<int64_t>{};
  const auto cursor = parse_stored_cursor(**stored);
  if (!cursor || *cursor > static_cast<uint64_t>(INT64_MAX)) return std::optional<int64_t>{};
  return std::optional<int64_t>{static_cast<int64_t>(*cursor)};
}

sql::SqlResult<std::optional<std::vector<CursorRange>>> batches_since(sql::Connection& conn, int64_t instant,
                                                                      size_t most) {
  auto stmt = conn.prepare_cached(
      "SELECT first_cursor, last_cursor FROM _korvane_batch_times WHERE created_at >= ?1 LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(instant, static_cast<int64_t>(most) + 1); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<CursorRange> ranges;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ranges.emplace_back(stmt->column_int64(0), stmt->column_int64(1));
  }
  (void)stmt->reset();
  if (ranges.size() > most) return std::optional<std::vector<CursorRange>>{};
  std::sort(ranges.begin(), ranges.end());
  return std::optional<std::vector<CursorRange>>{std::move(ranges)};
}

sql::SqlResult<void> settle_batch_times(sql::Connection& writer, uint64_t last) {
  const int64_t last_cursor = last > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(last);
  auto change = settlement(writer, last_cursor);
  if (!change) return std::unexpected(change.error());
  if (!change->cut && !change->complete_from) return {};
  auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  if (change->cut) {
    if (auto ok = writer.execute("DELETE FROM _korvane_batch_times WHERE first_cursor > ?1", last_cursor); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = writer.execute("UPDATE _korvane_batch_times SET last_cursor = ?1 WHERE last_cursor > ?1", last_cursor);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (change->complete_from) {
    if (auto ok = store_complete_from(writer, *change->complete_from); !ok) return ok;
  }
  return tx->commit();
}

}  // namespace korvane
