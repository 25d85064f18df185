/*
 * Reads write cursors out of result rows and turns a row that breaks the cursor rules into a
 * damaged-row failure, whose message names the row, shows the bad value and spells out an SQL
 * statement that mends it. row_cursor checks one column, query_row_cursor runs a one-parameter
 * query and checks its first row, and refuse_shared_cursors checks that no cursor in a set is held
 * by more than one canonical node or edge. Each of these failures carries one code, which
 * is_damaged_row recognizes.
 */
#include "engine/store/row_cursor.h"

#include <string>

#include "engine/store/cursor_set.h"

namespace korvane {

namespace {

// In SqliteError::code: no failure of SQLite's, a row of the file that no statement may
// take as it stands.
constexpr int kDamagedRowCode = -2;

// Describes a value for the message: text longer than 40 characters is cut to its first 40 plus
// three dots, and integers and reals are shown as their text.
std::string shown_value(const sql::Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case sql::kColumnNull:
      return "NULL";
    case sql::kColumnText: {
      std::string text = stmt.column_text(column);
      if (text.size() > 40) text = text.substr(0, 40) + "...";
      return "the text '" + text + "'";
    }
    case sql::kColumnBlob:
      return "a blob of " + std::to_string(stmt.column_blob(column).size()) + " bytes";
    default:
      return stmt.column_text(column);
  }
}

// The statement that gives the row at `rowid` of `table` a write cursor no other row holds.
std::string fresh_cursor_statement(std::string_view table, const std::string& rowid) {
  // Sets the cursor to one more than the largest integer cursor across both canonical tables; the
  // typeof filter keeps non-integer cursors out of the maximum.
  return "UPDATE " + std::string(table) +
         " SET write_cursor = 1 + (SELECT MAX(c) FROM (SELECT MAX(write_cursor) AS c FROM canonical_nodes WHERE "
         "typeof(write_cursor) = 'integer' UNION ALL SELECT MAX(write_cursor) FROM canonical_edges WHERE "
         "typeof(write_cursor) = 'integer')) WHERE rowid = " + rowid;
}

constexpr std::string_view kCursorRole =
    "the write cursor by which a row's full-text, vector, attribute and terminal rows are found";

// How the row is mended with the sqlite3 shell.
std::string mend(const CursorColumn& where, const std::string& rowid) {
  // Three cases: a column with a removal statement gets that statement with the rowid appended; a
  // column other than write_cursor is set to NULL; write_cursor itself gets a fresh cursor.
  const std::string table(where.table);
  if (!where.removal.empty()) {
    return "delete it (" + std::string(where.removal) + rowid + "), a row derived from a canonical row, or from none";
  }
  if (where.column != "write_cursor") {
    return "give its " + std::string(where.column) +
           " the write cursor of the row that replaced it, or NULL when none did (UPDATE " + table + " SET " +
           std::string(where.column) + " = NULL WHERE rowid = " + rowid + " makes it current)";
  }
  return "give it a write cursor that no other row holds (" + fresh_cursor_statement(table, rowid) +
         "): an erasure of it then also finds the rows that were derived from it under its old cursor";
}

}  // namespace

sql::SqlResult<int64_t> row_cursor(const sql::Statement& stmt, int column, const CursorColumn& where) {
  // An integer passes through unchanged; any other type, NULL included, makes the row a damaged
  // row.
  if (stmt.column_type(column) == sql::kColumnInteger) return stmt.column_int64(column);
  // The rowid comes from the column the caller names in where.rowid and is used only in the
  // message.
  const std::string rowid = std::to_string(stmt.column_int64(where.rowid));
  return damaged_row_failure(
      "holds a row of " + std::string(where.table) + " (rowid " + rowid + ") whose " + std::string(where.column) +
          " is " + shown_value(stmt, column) +
          ", where korvane keeps a positive integer, " + std::string(kCursorRole) +
          ": another program changed it, and a change made by it would reach the rows of another row. Nothing was "
          "changed. Put back the file from before that change, or, with no engine "
          "holding the file, " + mend(where, rowid));
}

sql::SqlResult<std::optional<int64_t>> query_row_cursor(sql::Connection& conn, std::string_view query,
                                                        std::string_view param, const CursorColumn& where) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, param); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row is an empty result, not an error; only the first row is read.
  if (!*row) return std::nullopt;
  auto cursor = row_cursor(*stmt, 0, where);
  if (!cursor) return std::unexpected(cursor.error());
  return *cursor;
}

sql::SqlResult<void> refuse_shared_cursors(sql::Connection& conn, std::span<const int64_t> cursors) {
  // With no cursors there is nothing to check, and no query runs.
  if (cursors.empty()) return {};
  // DISTINCT stops a cursor repeated in the input from being checked twice; a cursor counts as
  // shared when the nodes and edges holding it add up to more than one. LIMIT 1 reports only the
  // first such cursor.
  auto shared = conn.query_int64(
      "SELECT value FROM (SELECT DISTINCT value FROM json_each(?1)) WHERE (SELECT COUNT(*) FROM canonical_nodes WHERE "
      "write_cursor = value) + (SELECT COUNT(*) FROM canonical_edges WHERE write_cursor = value) > 1 LIMIT 1",
      cursor_set_json(cursors));
  if (!shared) return std::unexpected(shared.error());
  if (!*shared) return {};
  const std::string cursor = std::to_string(**shared);
  auto stmt = conn.prepare(
      "SELECT 'canonical_nodes', rowid FROM canonical_nodes WHERE write_cursor = ?1 UNION ALL SELECT "
      "'canonical_edges', rowid FROM canonical_edges WHERE write_cursor = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, **shared); !bound) return std::unexpected(bound.error());
  std::string rows;
  std::string first_table, first_rowid;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The first row found supplies the table and rowid for the mend statement; every row holding
    // the cursor is listed.
    if (first_table.empty()) {
      first_table = stmt->column_text(0);
      first_rowid = std::to_string(stmt->column_int64(1));
    }
    rows += (rows.empty() ? "" : ", ") + stmt->column_text(0) + " rowid " + std::to_string(stmt->column_int64(1));
  }
  return damaged_row_failure(
      "holds rows that share the write cursor " + cursor + " (" + rows +
          "), where korvane gives every row a write cursor of its own, " + std::string(kCursorRole) +
          ": another program changed one of them, and the rows derived under it cannot tell whose they are, so a "
          "change made by it could reach the other's. Nothing was changed. Put back the file from before that "
          "change, or, with no engine holding the file, give the row another program changed a write cursor that "
          "no other row holds (for the first: " + fresh_cursor_statement(first_table, first_rowid) + ")");
}

// The code -2 is negative, which no SQLite result code is, so is_damaged_row never takes a real
// SQLite failure for a damaged row.
std::unexpected<sql::SqliteError> damaged_row_failure(std::string finding) {
  return sql::sql_failure(kDamagedRowCode, std::move(finding));
}

bool is_damaged_row(const sql::SqliteError& error) { return error.code == kDamagedRowCode; }

}  // namespace korvane
