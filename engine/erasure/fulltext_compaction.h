// Full-text tables keep a deleted row's tokens in their index pages until a merge. To
// make erased text unreadable in the database file, completion at rest merges each
// full-text table into one segment ("optimize"), which drops the deleted entries; the
// pages freed by the merge are zeroed by the connection's secure_delete pragma. The
// tables keep their definitions and their file format.
#pragma once

#include "platform/sqlite/connection.h"

namespace korvane {

// Optimizes search_index, search_index_v2, search_index_edges and property_search_index
// in one "BEGIN IMMEDIATE" transaction of its own. A table already made of one segment
// without deletions is left as it is.
sql::SqlResult<void> compact_fulltext_tables(sql::Connection& writer);

}  // namespace korvane
