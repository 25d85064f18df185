#include "engine/search/filter_candidates.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "engine/store/batch_times.h"
#include "engine/store/filter_lookups.h"

namespace korvane {

namespace {

using Cursors = std::vector<int64_t>;

std::atomic<bool> candidates_enabled{true};

// Adds the first column of `sql`'s rows (its parameters bound to `args`, the room left as
// the last) to `out`; false when that makes more than `most`.
template <class... Args>
sql::SqlResult<bool> collect(sql::Connection& connection, std::string_view sql, size_t most, Cursors& out,
                             const Args&... args) {
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  const int64_t room = static_cast<int64_t>(most - std::min(most, out.size())) + 1;
  if (auto bound = stmt->bind_all(args..., room); !bound) return std::unexpected(bound.error());
  auto read = stmt->each_row([&]() -> sql::SqlResult<void> {
    out.push_back(stmt->column_int64(0));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out.size() <= most;
}

// The rows whose body holds the status, nodes and edges, through the status path's
// indexes (their expression exactly).
sql::SqlResult<std::optional<Cursors>> status_rows(sql::Connection& connection, const std::string& status,
                                                   size_t most) {
  Cursors rows;
  const std::string value = path_value_sql("$.status");
  for (const std::string& sql : {"SELECT write_cursor FROM canonical_nodes WHERE " + value + " = ?1 LIMIT ?2",
                                 "SELECT write_cursor FROM canonical_edges WHERE " + value + " = ?1 LIMIT ?2"}) {
    auto room = collect(connection, sql, most, rows, status);
    if (!room) return std::unexpected(room.error());
    if (!*room) return std::optional<Cursors>{};
  }
  return std::optional<Cursors>{std::move(rows)};
}

sql::SqlResult<std::optional<Cursors>> attribute_rows(sql::Connection& connection, const std::string& name,
                                                      const std::string& value, size_t most) {
  Cursors rows;
  auto room = collect(connection,
                      "SELECT write_cursor FROM canonical_attributes WHERE attr_name = ?1 AND attr_value = ?2 LIMIT ?3",
                      most, rows, name, value);
  if (!room) return std::unexpected(room.error());
  if (!*room) return std::optional<Cursors>{};
  return std::optional<Cursors>{std::move(rows)};
}

// The rows of the batches recorded since `instant`. A row of no known time passes by the
// time of its vector row: when one of those ranges holds a vector row (or there are many
// of them), the batches do not hold every row that can pass, and there is no answer.
sql::SqlResult<std::optional<Cursors>> created_rows(sql::Connection& connection, int64_t instant, size_t most) {
  constexpr size_t kUnknownRangesMost = 64;
  auto unknown = ranges_of_unknown_time(connection, kUnknownRangesMost);
  if (!unknown) return std::unexpected(unknown.error());
  if (!*unknown) return std::optional<Cursors>{};
  for (const auto& [first, last] : **unknown) {
    // The vector table's own rows by rowid (a table SQLite refuses: no answer here).
    auto embedded =
        connection.query_int64("SELECT 1 FROM vector_default_rowids WHERE rowid BETWEEN ?1 AND ?2 LIMIT 1", first, last);
    if (!embedded && sql::statement_refused(embedded.error())) return std::optional<Cursors>{};
    if (!embedded) return std::unexpected(embedded.error());
    if (embedded->has_value()) return std::optional<Cursors>{};
  }
  auto ranges = batches_since(connection, instant, most);
  if (!ranges) return std::unexpected(ranges.error());
  if (!*ranges) return std::optional<Cursors>{};
  Cursors rows;
  for (const auto& [first, last] : **ranges) {
    for (std::string_view sql :
         {"SELECT write_cursor FROM canonical_nodes WHERE write_cursor BETWEEN ?1 AND ?2 LIMIT ?3",
          "SELECT write_cursor FROM canonical_edges WHERE write_cursor BETWEEN ?1 AND ?2 LIMIT ?3"}) {
      auto room = collect(connection, sql, most, rows, first, last);
      if (!room) return std::unexpected(room.error());
      if (!*room) return std::optional<Cursors>{};
    }
  }
  return std::optional<Cursors>{std::move(rows)};
}

// Keeps the smaller of two answers (an answer beats none).
void keep_fewest(std::optional<Cursors>& fewest, std::optional<Cursors> found) {
  if (found && (!fewest || found->size() < fewest->size())) fewest = std::move(found);
}

}  // namespace

sql::SqlResult<std::optional<std::vector<int64_t>>> filter_candidates(sql::Connection& connection,
                                                                      const SearchFilter& filter, size_t most) {
  std::optional<Cursors> fewest;
  if (!candidates_enabled.load()) return fewest;
  if (filter.status) {
    auto rows = status_rows(connection, *filter.status, most);
    if (!rows) return std::unexpected(rows.error());
    keep_fewest(fewest, std::move(*rows));
  }
  for (const auto& [name, value] : filter.attributes) {
    if (fewest && fewest->empty()) break;
    auto rows = attribute_rows(connection, name, value, fewest ? fewest->size() : most);
    if (!rows) return std::unexpected(rows.error());
    keep_fewest(fewest, std::move(*rows));
  }
  if (filter.created_after && !(fewest && fewest->empty())) {
    auto rows = created_rows(connection, *filter.created_after, fewest ? fewest->size() : most);
    if (!rows) return std::unexpected(rows.error());
    keep_fewest(fewest, std::move(*rows));
  }
  if (fewest) {
    std::sort(fewest->begin(), fewest->end());
    fewest->erase(std::unique(fewest->begin(), fewest->end()), fewest->end());
  }
  return fewest;
}

void set_filter_candidates(bool enabled) { candidates_enabled.store(enabled); }

}  // namespace korvane
