// Full-text tables normally delete a row by recording a delete marker and keep the row's
// entries in their index pages until the pages are merged, so erased text would stay
// readable in the database file. In FTS5's secure-delete mode a delete removes the row's
// entries, and every term left without entries, from the index pages at once; the pages
// it rewrites are zeroed by the connection's secure_delete pragma. Erasure switches the
// mode on for good, once per table: from then on every delete (also of superseded rows)
// takes the text with it, and an erasure costs what its own rows cost, not what the
// whole index costs. (A table in this mode needs SQLite 3.42 or later to be read.)
#pragma once

#include "platform/sqlite/connection.h"

namespace korvane {

// Switches secure-delete on for search_index, search_index_v2, search_index_edges and
// property_search_index, in the caller's transaction. A table switched on now may still
// hold entries of rows deleted before, so it is first merged into one segment
// ("optimize"), which drops them: a cost paid once per table.
sql::SqlResult<void> ensure_secure_fulltext_deletes(sql::Connection& conn);

}  // namespace korvane
