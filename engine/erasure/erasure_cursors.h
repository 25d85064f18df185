// Write-cursor bookkeeping shared by erasure by source and purge: the cursors of the rows
// they remove, the deletion of those cursors' derived rows, and the terminal rows that
// keep the projection cursor moving past every erased or newly taken cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// The first column of every row of `query` with ?1 bound to `param`.
sql::SqlResult<std::vector<int64_t>> select_cursors(sql::Connection& conn, std::string_view query,
                                                    std::string_view param);

// The derived rows of every node and edge cursor, in one statement per table, with the
// full-text tables readied so that the text leaves their index pages and their rows are
// found through an index; the summed row count, saturating. The caller calls
// finish_fulltext_erasure (fulltext_erasure.h) after its last full-text change, before
// it commits.
sql::SqlResult<uint64_t> erase_cursor_projections(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                                  const std::vector<int64_t>& edges);

// The cursors whose derived rows an erasure deletes, checked against the rows they name.
// An erased row's cursor is in step when the erased rows are the only canonical rows that
// hold it and every erased node's cursor names one row of each node full-text table (its
// text was written under it). A row whose cursor another program changed, to one that
// another row holds or to one its text was not written under, puts the erasure out of
// step: a cursor that a surviving row also holds names that row's derived rows and is left
// to it, and the erased rows' own text is found, once they are deleted, among the rows no
// canonical row holds (sweep_unowned_text).
struct CursorErasure {
  std::vector<int64_t> nodes;  // the cursors whose derived rows go
  std::vector<int64_t> edges;
  bool out_of_step = false;
};
sql::SqlResult<CursorErasure> plan_cursor_erasure(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                                  const std::vector<int64_t>& edges);

// After an out-of-step erasure has deleted its canonical rows, before
// finish_fulltext_erasure: deletes every full-text, attribute and vector row whose cursor
// no canonical row holds (each statement reads its whole table); the number deleted.
sql::SqlResult<uint64_t> sweep_unowned_text(sql::Connection& conn);

// last + 1, saturating at the largest value.
uint64_t next_cursor(uint64_t last);
// The cursor as SQLite stores it; a cursor above the signed range is refused.
sql::SqlResult<int64_t> bindable_cursor(uint64_t cursor);

// Gives every erased cursor and the cursor the operation took (if any) an "up_to_date"
// terminal row, so none of them holds the projection cursor back and none is handed out
// again after a reopen, then advances the projection cursor.
sql::SqlResult<void> settle_erased_cursors(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                           const std::vector<int64_t>& edges, std::optional<int64_t> taken);

}  // namespace korvane
