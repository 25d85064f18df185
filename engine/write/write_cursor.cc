#include "engine/write/write_cursor.h"

#include <sqlite3.h>

#include <string>

#include "engine/store/open_failure.h"

namespace korvane {

sql::SqlResult<uint64_t> max_cursor(sql::Connection& conn, std::string_view table) {
  // Only the fixed table names of load_next_cursor reach this text.
  std::string query = "SELECT COALESCE(MAX(write_cursor), 0) FROM ";
  query.append(table);
  auto value = conn.query_int64(query);
  if (!value) return std::unexpected(value.error());
  int64_t v = value->value_or(0);
  return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v);
}

namespace {

// The reserved floor: read as text only (a number stored as an integer does not count).
sql::SqlResult<uint64_t> reserved_floor(sql::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT value FROM _korvane_open_state WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, "tc33_reserved_write_cursor"); !ok) return std::unexpected(ok.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return uint64_t{0};
  return parse_stored_cursor(stmt->column_text(0)).value_or(0);
}

}  // namespace

OpenResult<uint64_t> load_next_cursor(sql::Connection& conn) {
  uint64_t last = 0;
  // Terminal rows outlive the rows of erased and purged cursors, so they count too: no
  // cursor that ever had a terminal row is handed out again.
  for (std::string_view table : {"canonical_nodes", "canonical_edges", "operational_mutations", "operational_state",
                                 "_korvane_projection_terminal"}) {
    auto value = max_cursor(conn, table);
    if (!value) return fail_open_step("could not load the last write cursor", value.error());
    last = std::max(last, *value);
  }
  auto floor = reserved_floor(conn);
  if (!floor) return fail_open_step("could not load the last write cursor", floor.error());
  return std::max(last, *floor);
}

}  // namespace korvane
