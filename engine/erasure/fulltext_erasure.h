// What the four full-text tables need so that an erasure leaves none of the erased text
// behind, at a cost that follows what it erases.
//  - Secure-delete mode. A full-text table normally deletes a row by recording a delete
//    marker and keeps the row's entries in its index pages until they are merged, so
//    erased text would stay readable in the file. In FTS5's secure-delete mode a delete
//    removes the row's entries, and every term left without entries, from the index
//    pages at once; the pages it rewrites are zeroed by the secure_delete pragma. The
//    mode is switched on for good: from then on every delete takes its text with it.
//    (A table in this mode needs SQLite 3.42 or later to be read.)
//  - A secure delete looks up every term of the row in every segment of the index and
//    walks that term's entries up to the row, so its cost grows with the rows erased
//    times the size of the index. Past a few dozen rows that make a sizeable share of
//    the table, rebuilding the whole index is cheaper: such an erasure deletes the
//    erased rows from the table's stored rows alone (the "_content" table), switches the
//    table's secure-delete mode off for the erasure's other deletes (they record delete
//    markers, which is cheap) and, before it commits, rebuilds the index from the rows
//    that stay ("rebuild"), which frees every old page (zeroed by the secure_delete
//    pragma); then it switches the mode on again. (A merge of the segments, "optimize",
//    is not enough: it keeps bytes of erased terms in the merged segment's pages.) Both
//    roads leave no entry and no term of an erased row in any page.
//  - An index on the write cursor of each table's stored rows (the table's own
//    "_content" table), so the rows of a set of cursors are found without reading the
//    whole table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sqlite/connection.h"

namespace korvane {

// From this many rows deleted from one table, and at least one row in
// kFulltextMergeShare of the table, an erasure rebuilds that table's index instead of
// deleting row by row. Below the share the rebuild would cost the whole index for a few
// rows: erasing a 40-row session from a large file stays row by row.
inline constexpr size_t kFulltextMergeThreshold = 32;
inline constexpr int64_t kFulltextMergeShare = 64;

// Readies search_index, search_index_v2, search_index_edges and property_search_index,
// in the caller's transaction, for an erasure of the rows of `cursors` (node and edge
// cursors). A table switched to secure-delete now may still hold entries and terms of
// rows deleted before (superseded attribute rows, transitions, earlier deletes), also
// inside a single segment, where a merge ("optimize") finds nothing to do; so its index
// is rebuilt from its stored rows ("rebuild"), which drops every old page (zeroed by the
// secure_delete pragma): a cost paid once per table, like building its cursor index. A
// table that is to lose at least kFulltextMergeThreshold rows, and at least one row in
// kFulltextMergeShare of its rows, instead loses those rows from its stored rows here
// and stays in secure-delete mode off until finish_fulltext_erasure rebuilds its index.
// Returns how many stored rows it deleted.
sql::SqlResult<uint64_t> prepare_fulltext_erasure(sql::Connection& conn, std::span<const int64_t> cursors);

// After the erasure's last full-text change, before its commit: rebuilds the index of
// every table prepare_fulltext_erasure switched off and switches it on again.
sql::SqlResult<void> finish_fulltext_erasure(sql::Connection& conn);

}  // namespace korvane
