#include "engine/store/write_cursor_check.h"

#include <array>
#include <optional>
#include <string_view>

#include "embedder-api/embedder_error.h"
#include "engine/store/damaged_content.h"
#include "engine/store/open_probes.h"

namespace korvane {

namespace {

// The step that gives both tables an index on their write cursors.
constexpr uint32_t kWriteCursorIndexVersion = 26;

// The two ends of one table's cursors: the row's rowid, the type of its cursor, the cursor
// as a message shows it and whether it is above 0, all read from the write-cursor index
// alone (a column read from the row could lie past a large body). In the index's order
// numbers come first (ascending), then texts, then blobs. Then the logical id of a row that
// is named.
struct CursorEnds {
  std::string_view table;
  std::string_view lowest;
  std::string_view highest;
  std::string_view logical_id;
};

constexpr std::array<CursorEnds, 2> kTables = {{
    {"canonical_nodes",
     "SELECT rowid, typeof(write_cursor), CASE typeof(write_cursor) WHEN 'text' THEN 'the text ' || "
     "quote(substr(write_cursor, 1, 40)) WHEN 'blob' THEN 'a blob of ' || length(write_cursor) || ' bytes' ELSE "
     "CAST(write_cursor AS TEXT) END, write_cursor > 0 FROM canonical_nodes ORDER BY write_cursor ASC LIMIT 1",
     "SELECT rowid, typeof(write_cursor), CASE typeof(write_cursor) WHEN 'text' THEN 'the text ' || "
     "quote(substr(write_cursor, 1, 40)) WHEN 'blob' THEN 'a blob of ' || length(write_cursor) || ' bytes' ELSE "
     "CAST(write_cursor AS TEXT) END, write_cursor > 0 FROM canonical_nodes ORDER BY write_cursor DESC LIMIT 1",
     "SELECT logical_id FROM canonical_nodes WHERE rowid = ?1"},
    {"canonical_edges",
     "SELECT rowid, typeof(write_cursor), CASE typeof(write_cursor) WHEN 'text' THEN 'the text ' || "
     "quote(substr(write_cursor, 1, 40)) WHEN 'blob' THEN 'a blob of ' || length(write_cursor) || ' bytes' ELSE "
     "CAST(write_cursor AS TEXT) END, write_cursor > 0 FROM canonical_edges ORDER BY write_cursor ASC LIMIT 1",
     "SELECT rowid, typeof(write_cursor), CASE typeof(write_cursor) WHEN 'text' THEN 'the text ' || "
     "quote(substr(write_cursor, 1, 40)) WHEN 'blob' THEN 'a blob of ' || length(write_cursor) || ' bytes' ELSE "
     "CAST(write_cursor AS TEXT) END, write_cursor > 0 FROM canonical_edges ORDER BY write_cursor DESC LIMIT 1",
     "SELECT logical_id FROM canonical_edges WHERE rowid = ?1"},
}};

// The refusal of the row at one end, or none when its cursor is sound there: a positive
// integer at the low end, an integer at the high end (numbers sort before text and blobs).
sql::SqlResult<std::optional<std::string>> unsound_end(sql::Connection& conn, const CursorEnds& table,
                                                       std::string_view query, bool low_end) {
  auto stmt = conn.prepare(query);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  const bool integer = stmt->column_text(1) == "integer";
  if (integer && (!low_end || stmt->column_int64(3) == 1)) return std::nullopt;
  const int64_t rowid = stmt->column_int64(0);
  const std::string shown = stmt->column_text(2);
  auto logical_id = conn.query_text(table.logical_id, rowid);
  if (!logical_id) return std::unexpected(logical_id.error());
  std::string finding = "holds a row of " + std::string(table.table) + " (rowid " + std::to_string(rowid);
  if (*logical_id) finding += ", logical id " + quote_escaped(**logical_id);
  finding += ") whose write cursor is " + shown +
             ", where korvane gives every row a positive integer of its own, by which its full-text, vector and "
             "attribute rows are found: another program changed it. Put back the file from before that change, or "
             "delete the row (DELETE FROM " + std::string(table.table) + " WHERE rowid = " + std::to_string(rowid) +
             "), and open it again";
  return finding;
}

}  // namespace

OpenResult<void> refuse_unsound_write_cursors(sql::Connection& conn, uint32_t version, const std::string& path) {
  if (version < kWriteCursorIndexVersion) return {};
  for (const CursorEnds& table : kTables) {
    if (!table_exists(conn, table.table)) continue;
    for (bool low_end : {true, false}) {
      auto finding = unsound_end(conn, table, low_end ? table.lowest : table.highest, low_end);
      if (!finding) return check_unreadable(finding.error());
      if (*finding) return std::unexpected(damaged_content(path, std::move(**finding)));
    }
  }
  return {};
}

}  // namespace korvane
