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

// The cursors of the rows of `table` that `query` selects with ?1 bound to `param`: its
// first column is the cursor, its second the row's rowid. A cursor that is not an integer
// is the damaged-row failure (row_cursor.h).
sql::SqlResult<std::vector<int64_t>> select_cursors(sql::Connection& conn, std::string_view query,
                                                    std::string_view param, std::string_view table);

// The derived rows of every node and edge cursor, in one statement per table, with the
// full-text tables readied so that the text leaves their index pages and their rows are
// found through an index; the summed row count, saturating. The caller calls
// finish_fulltext_erasure (fulltext_erasure.h) after its last full-text change, before
// it commits.
sql::SqlResult<uint64_t> erase_cursor_projections(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                                  const std::vector<int64_t>& edges);

// The cursors whose derived rows an erasure deletes, checked against the rows they name.
// An erased row's cursor is in step when the erased rows are the only canonical rows that
// hold it, every erased node's cursor names one row of each node full-text table and
// every erased edge with a body one row of the edge full-text table (its text was written
// under it). A row whose cursor another program changed to one its text was not written
// under puts the erasure out of step: the erased rows' own text is found, once they are
// deleted, among the rows no canonical row holds (sweep_unowned_text). A cursor that a
// surviving row also holds cannot tell whose its derived rows are: the plan fails with the
// damaged-row failure naming both (row_cursor.h), as it does for an erased row whose
// cursor is not an integer and, out of step, for a derived row the sweep would read whose
// cursor is not one; before anything is deleted.
struct CursorErasure {
  std::vector<int64_t> nodes;  // the cursors whose derived rows go
  std::vector<int64_t> edges;
  bool out_of_step = false;
  // Only the edge full-text rows are out of step (as consolidation leaves an edge it
  // supersedes or invalidates: without its full-text row): only their table is swept.
  bool edge_text_out_of_step = false;
};
sql::SqlResult<CursorErasure> plan_cursor_erasure(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                                  const std::vector<int64_t>& edges);

// After an erasure has deleted its canonical rows, before finish_fulltext_erasure: when the
// plan is out of step, deletes every full-text, attribute and vector row whose cursor no
// canonical row holds (each statement reads its whole table), or, when only the edge
// full-text rows are, those of the edge full-text table; the number deleted.
sql::SqlResult<uint64_t> sweep_unowned_text(sql::Connection& conn, const CursorErasure& plan);

// last + 1, saturating at the largest cursor the file can store: an erasure always takes a
// cursor, even in a file whose cursors another program ran up to the end (its record then
// shares the last one).
uint64_t next_cursor(uint64_t last);
// The cursor as SQLite stores it; a cursor above the signed range is refused.
sql::SqlResult<int64_t> bindable_cursor(uint64_t cursor);

// Gives every erased cursor and the cursor the operation took (if any) an "up_to_date"
// terminal row, so none of them holds the projection cursor back and none is handed out
// again after a reopen, then advances the projection cursor.
sql::SqlResult<void> settle_erased_cursors(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                           const std::vector<int64_t>& edges, std::optional<int64_t> taken);

}  // namespace korvane
