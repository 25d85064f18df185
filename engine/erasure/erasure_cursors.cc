#include "engine/erasure/erasure_cursors.h"

#include <sqlite3.h>

#include <limits>

#include "engine/erasure/fulltext_erasure.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/row_owned_projection.h"

namespace korvane {

sql::SqlResult<std::vector<int64_t>> select_cursors(sql::Connection& conn, std::string_view query,
                                                    std::string_view param) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, param); !ok) return std::unexpected(ok.error());
  std::vector<int64_t> cursors;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    cursors.push_back(stmt->column_int64(0));
  }
  return cursors;
}

sql::SqlResult<uint64_t> erase_cursor_projections(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                                  const std::vector<int64_t>& edges) {
  std::vector<int64_t> cursors(nodes);
  cursors.insert(cursors.end(), edges.begin(), edges.end());
  auto taken = prepare_fulltext_erasure(conn, cursors);
  if (!taken) return std::unexpected(taken.error());
  auto rest = erase_row_projections_of(conn, cursors);
  if (!rest) return std::unexpected(rest.error());
  return *taken + *rest;
}

uint64_t next_cursor(uint64_t last) { return last == std::numeric_limits<uint64_t>::max() ? last : last + 1; }

sql::SqlResult<int64_t> bindable_cursor(uint64_t cursor) {
  if (cursor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return sql::sql_failure(SQLITE_RANGE, "write cursor exceeds the signed 64-bit range");
  }
  return static_cast<int64_t>(cursor);
}

sql::SqlResult<void> settle_erased_cursors(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                           const std::vector<int64_t>& edges, std::optional<int64_t> taken) {
  for (const auto* list : {&nodes, &edges}) {
    for (int64_t cursor : *list) {
      if (auto ok = insert_terminal_row(conn, cursor, kTerminalUpToDate); !ok) return ok;
    }
  }
  if (taken) {
    if (auto ok = insert_terminal_row(conn, *taken, kTerminalUpToDate); !ok) return ok;
  }
  auto advanced = advance_projection_cursor(conn);
  if (!advanced) return std::unexpected(advanced.error());
  return {};
}

}  // namespace korvane
