// The four full-text tables the steps create (search_index, search_index_v2,
// search_index_edges, property_search_index), the statements that work on each, and what
// it costs to take rows out of one in FTS5's secure-delete mode.
//  - Secure-delete mode. A full-text table normally deletes a row by recording a delete
//    marker and keeps the row's entries in its index pages until they are merged. In
//    secure-delete mode a delete removes the row's entries, and every term left without
//    entries, from the index pages at once. An erasure switches it on for good.
//  - Two roads. Taking rows out of a table in that mode, row by row, looks up every word
//    of each row in every segment of the index and rewrites the leaf it sits on, so its
//    cost follows the words taken out; a rebuild of the index from the table's stored rows
//    (the "_content" table) costs the whole table's words, however few rows change. The
//    rebuild road changes the stored rows alone and then rebuilds the index, which frees
//    every old page (zeroed by the secure_delete pragma) and leaves no entry, no term and
//    no key of a row taken out. A caller takes the road whose estimated cost is lower.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane::schema {

// The key of _korvane_open_state whose value "1" says that no segment key of any of the
// four tables holds a term an erasure took out: they have been rebuilt by this build, or
// have been in secure-delete mode since they were made.
inline constexpr std::string_view kFulltextKeysSoundKey = "fulltext_segment_keys_sound";

struct FulltextTable {
  std::string_view mode;      // the stored secure-delete setting, if any
  std::string_view holds_rows;  // one row when the table holds a stored row
  std::string_view rebuild;   // rewrites the index from the table's stored rows
  std::string_view switch_on;
  std::string_view switch_off;
  std::string_view cursor_index;
  std::string_view erased_sizes;   // the words per column of each row of the cursors of a JSON array bound to ?1
  std::string_view delete_stored;  // deletes those rows from the stored rows alone
  std::string_view totals;         // the table's rows, then its words per column
  std::string_view structure;      // the segments of the index
};

// The four tables, in the order above.
std::span<const FulltextTable> fulltext_tables();

enum class FulltextRoad { RowByRow, Rebuild };

// What taking rows out of one table costs, and what the table holds before: rows and
// words (tokens, every occurrence counted), exact; the distinct words (terms) of each row
// taken out, estimated; the table's columns that hold words; and the segments of its
// index, with their leaf pages.
struct FulltextErasureSize {
  uint64_t erased_rows = 0;
  uint64_t erased_words = 0;
  double erased_terms = 0;
  uint64_t table_rows = 0;
  uint64_t table_words = 0;
  uint64_t columns = 0;
  uint64_t segments = 0;
  uint64_t leaf_pages = 0;
};

// Estimated costs in one unit, the time a rebuild spends on one word of a small index
// (bench_erasure_road measures the constants): a secure delete pays per distinct word of
// each row taken out, and per such word and segment of the index, more in an index of more
// pages; a rebuild pays per row, per row and column and per word it indexes again, more per
// word for each level of merging a larger index takes. The rebuild indexes again the rows
// that stay: those not taken out.
double row_by_row_cost(const FulltextErasureSize& size);
double rebuild_cost(const FulltextErasureSize& size);
// The road of the lower estimated cost (row by row when they are equal).
FulltextRoad cheaper_fulltext_road(const FulltextErasureSize& size);

// The size of taking out of `table` the rows whose "_docsize" records (the words of each
// column) `erased_sizes` returns in its first column; the statement is prepared and bound
// by the caller and stepped to its end here.
sql::SqlResult<FulltextErasureSize> fulltext_size(sql::Connection& conn, const FulltextTable& table,
                                                 sql::Statement& erased_sizes);

// Rebuilds the table's index from its stored rows and leaves it in secure-delete mode.
sql::SqlResult<void> rebuild_in_secure_delete_mode(sql::Connection& conn, const FulltextTable& table);

// Records that the keys of the four tables are sound (kFulltextKeysSoundKey).
sql::SqlResult<void> mark_fulltext_keys_sound(sql::Connection& conn);

// For a new file: each of the four tables that holds no row is put in secure-delete mode
// (its empty index made again, which drops whatever an earlier delete left in it), so its
// deletes take their text with them from the first one on; when all four were empty, their
// keys are marked sound, and an erasure takes the cheaper road from its first row on. A
// table that holds rows keeps its mode: its first erasure switches it, as before.
sql::SqlResult<void> start_empty_tables_in_secure_delete_mode(sql::Connection& conn);

}  // namespace korvane::schema
