// What the four full-text tables need so that an erasure costs what its own rows cost and
// leaves none of their text behind.
//  - Secure-delete mode. A full-text table normally deletes a row by recording a delete
//    marker and keeps the row's entries in its index pages until they are merged, so
//    erased text would stay readable in the file. In FTS5's secure-delete mode a delete
//    removes the row's entries, and every term left without entries, from the index
//    pages at once; the pages it rewrites are zeroed by the secure_delete pragma. The
//    mode is switched on for good: from then on every delete takes its text with it.
//    (A table in this mode needs SQLite 3.42 or later to be read.)
//  - An index on the write cursor of each table's stored rows (the table's own
//    "_content" table), so the rows of a set of cursors are found without reading the
//    whole table.
#pragma once

#include "platform/sqlite/connection.h"

namespace korvane {

// Readies search_index, search_index_v2, search_index_edges and property_search_index,
// in the caller's transaction. A table switched to secure-delete now may still hold
// entries and terms of rows deleted before (superseded attribute rows, transitions,
// earlier deletes), also inside a single segment, where a merge ("optimize") finds
// nothing to do; so its index is rebuilt from its stored rows ("rebuild"), which drops
// every old page (zeroed by the secure_delete pragma): a cost paid once per table, like
// building its cursor index.
sql::SqlResult<void> prepare_fulltext_erasure(sql::Connection& conn);

}  // namespace korvane
