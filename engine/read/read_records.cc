/*
 * Reads typed values from the current row of a prepared statement and refuses any column whose
 * storage class differs from the one asked for. The text and integer readers test the column type
 * first. The optional readers map SQL NULL to an empty optional and otherwise defer to those
 * readers. node_record_from_row chains four such reads from a starting column and stops at the
 * first failure.
 */
#include "engine/read/read_records.h"

#include <sqlite3.h>

#include <string_view>

namespace korvane {

namespace {

// The message names the column index and the statement's SQL, for example `column 3 of "SELECT
// ..." is not an integer`, under kNotSqlite rather than an SQLite result code.
std::unexpected<sql::SqliteError> wrong_column_type(const sql::Statement& stmt, int column, std::string_view want) {
  return std::unexpected(sql::SqliteError{sql::SqliteError::kNotSqlite,
                                          "column " + std::to_string(column) + " of \"" + std::string(stmt.sql()) +
                                              "\" is not " + std::string(want)});
}

}  // namespace

sql::SqlResult<std::string> text_column(const sql::Statement& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_TEXT) return wrong_column_type(stmt, column, "text");
  return stmt.column_text(column);
}

sql::SqlResult<std::optional<std::string>> optional_text_column(const sql::Statement& stmt, int column) {
  // NULL is tested before the type check, because a NULL column would otherwise fail text_column
  // as not text.
  if (stmt.column_is_null(column)) return std::optional<std::string>();
  auto text = text_column(stmt, column);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

sql::SqlResult<int64_t> int_column(const sql::Statement& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_INTEGER) return wrong_column_type(stmt, column, "an integer");
  return stmt.column_int64(column);
}

sql::SqlResult<std::optional<int64_t>> optional_int_column(const sql::Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::optional<int64_t>();
  auto value = int_column(stmt, column);
  if (!value) return std::unexpected(value.error());
  return std::optional<int64_t>(*value);
}

// The four columns must be adjacent and in this order; with first = 2 it reads columns 2, 3, 4 and
// 5, and the first mistyped one is the error returned.
sql::SqlResult<NodeRecord> node_record_from_row(const sql::Statement& stmt, int first) {
  NodeRecord record;
  auto logical_id = text_column(stmt, first);
  if (!logical_id) return std::unexpected(logical_id.error());
  auto kind = text_column(stmt, first + 1);
  if (!kind) return std::unexpected(kind.error());
  auto body = text_column(stmt, first + 2);
  if (!body) return std::unexpected(body.error());
  auto cursor = int_column(stmt, first + 3);
  if (!cursor) return std::unexpected(cursor.error());
  return NodeRecord{std::move(*logical_id), std::move(*kind), std::move(*body), *cursor};
}

}  // namespace korvane
