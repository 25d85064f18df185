// What the four full-text tables need so that an erasure leaves none of the erased text
// behind, at a cost that follows what it erases.
//  - Secure-delete mode. A full-text table normally deletes a row by recording a delete
//    marker and keeps the row's entries in its index pages until they are merged, so
//    erased text would stay readable in the file. In FTS5's secure-delete mode a delete
//    removes the row's entries, and every term left without entries, from the index
//    pages at once; the pages it rewrites are zeroed by the secure_delete pragma, and
//    the b-tree key of a leaf whose first term went becomes a prefix of its new first
//    term (the SQLite of this build, cmake/sqlite3_fts5_segment_keys.cmake). The mode is
//    switched on for good at a table's first erasure: from then on every delete takes its
//    text with it. (A table in this mode needs SQLite 3.42 or later to be read.)
//  - Two roads. A secure delete looks up every word of the row in every segment of the
//    index and rewrites the leaf it sits on, so its cost follows the words erased; a
//    rebuild of the index from the rows that stay costs the whole table's words, however
//    few rows go. Each table takes the road whose estimated cost is lower: the rebuild
//    road deletes the erased rows from the table's stored rows alone (the "_content"
//    table), switches the table's secure-delete mode off for the erasure's other deletes
//    (they record delete markers, which is cheap) and, before it commits, rebuilds the
//    index from the rows that stay ("rebuild"), which frees every old page (zeroed by the
//    secure_delete pragma); then it switches the mode on again. (A merge of the segments,
//    "optimize", is not enough: it keeps bytes of erased terms in the merged segment's
//    pages.) Both roads leave no entry, no term and no key of an erased row in any page.
//  - The first erasure of a table takes the rebuild road: a table switched to
//    secure-delete now may still hold entries and terms of rows deleted before
//    (superseded attribute rows, transitions), also inside a single segment, where a
//    merge finds nothing to do. So does the first erasure of a file by this build whose
//    tables an older build switched: their keys may still hold terms its erasures removed.
//  - An index on the write cursor of each table's stored rows (the table's own
//    "_content" table), so the rows of a set of cursors are found without reading the
//    whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/sqlite/connection.h"
#include "schema/fulltext_tables.h"

namespace korvane {

// The tables, the sizes and the roads' costs are the schema's (schema/fulltext_tables.h).
using schema::cheaper_fulltext_road;
using schema::FulltextErasureSize;
using schema::FulltextRoad;
using schema::rebuild_cost;
using schema::row_by_row_cost;

// The size of an erasure of the rows of `cursors` in each of the four tables (benchmarks
// print the estimated costs beside the measured ones).
sql::SqlResult<std::vector<FulltextErasureSize>> fulltext_erasure_sizes(sql::Connection& conn,
                                                                       std::span<const int64_t> cursors);

// For tests and benchmarks only: every table takes `road` in place of the cheaper one
// (nullopt: the cheaper one); a table's first erasure still rebuilds. Process-wide.
void set_fulltext_road_override(std::optional<FulltextRoad> road);

// Readies search_index, search_index_v2, search_index_edges and property_search_index,
// in the caller's transaction, for an erasure of the rows of `cursors` (node and edge
// cursors): each table takes its road. A table on the rebuild road loses those rows from
// its stored rows here and stays in secure-delete mode off until finish_fulltext_erasure
// rebuilds its index. Returns how many stored rows it deleted.
sql::SqlResult<uint64_t> prepare_fulltext_erasure(sql::Connection& conn, std::span<const int64_t> cursors);

// After the erasure's last full-text change, before its commit: rebuilds the index of
// every table prepare_fulltext_erasure switched off and switches it on again.
sql::SqlResult<void> finish_fulltext_erasure(sql::Connection& conn);

}  // namespace korvane
