// Write cursors read from rows of the file where they steer a change. The engine gives
// every canonical row a positive integer of its own and finds the row's derived rows (its
// full text, vector, attributes, terminal row and transition mark) by it; another program
// may have stored anything in its place: a fraction, text, a blob, NULL. Read as an
// integer, SQLite gives the nearest one (4.5 as 4, the text '7' as 7), which names another
// row's derived rows, so a deletion or an update by it would reach rows of what is not
// being changed, and leave those of what is.
//
// Every cursor that an erasure, a purge, a supersession, a transition or a consolidation
// takes from a row to steer a change is read here: a value that is not an integer fails
// the statement that met it with the damaged-row failure, which names the table, the row
// and how to mend it (and so does a cursor that two canonical rows hold), and which the engine reports as CorruptionError (storage_failure.h)
// once its transaction is rolled back, nothing changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

// Where a cursor is read: its table and column, and the statement's column that holds the
// row's rowid (to name the row). A row derived from another is mended by its removal, the
// statement given there (followed by the rowid).
struct CursorColumn {
  std::string_view table;
  std::string_view column = "write_cursor";
  int rowid = 1;
  std::string_view removal = {};
};

// The integer in column `column` of the statement's current row, or the damaged-row
// failure naming that row.
sql::SqlResult<int64_t> row_cursor(const sql::Statement& stmt, int column, const CursorColumn& where);

// The cursor of the first row `query` (selecting the cursor, then the row's rowid) finds
// with `param` bound to ?1, if any.
sql::SqlResult<std::optional<int64_t>> query_row_cursor(sql::Connection& conn, std::string_view query,
                                                        std::string_view param, const CursorColumn& where);

// The damaged-row failure when one of `cursors` is held by more than one canonical row (of
// canonical_nodes and canonical_edges together), naming the rows: the rows derived under
// it cannot tell whose they are, so a change made by it could reach the wrong row's.
sql::SqlResult<void> refuse_shared_cursors(sql::Connection& conn, std::span<const int64_t> cursors);

// The damaged-row failure with its finding, a phrase that follows the file's name ("holds
// ...") and says what to do.
std::unexpected<sql::SqliteError> damaged_row_failure(std::string finding);

// Whether `error` is the damaged-row failure; its message then says what the file holds
// (a phrase that follows the file's name: "holds a row of canonical_nodes ...").
bool is_damaged_row(const sql::SqliteError& error);

}  // namespace korvane
