// The tables whose rows belong to one canonical row, keyed by its write cursor, and the
// deletion of one cursor's rows from them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

enum class RowOwnedFacet : uint8_t {
  NodeText = 0,
  EdgeText = 1,
  Vector = 2,
  Terminal = 3,
  Attribute = 4,
  AttributeText = 5,
};

struct RowOwnedProjection {
  std::string_view table;
  std::string_view key_column;
  RowOwnedFacet facet;
  // Deletes the rows of the cursor bound to ?1.
  std::string_view delete_sql;
  // The same for every cursor of a JSON array bound to ?1, in one statement; a full-text
  // table's rows are found through its stored rows rather than by reading the table.
  // Empty where one statement per cursor costs less (the vector table).
  std::string_view delete_set_sql;
};

// The fixed list, in order: search_index, search_index_v2, search_index_edges,
// vector_default, _korvane_vector_rows, _korvane_projection_terminal,
// canonical_attributes, property_search_index.
std::span<const RowOwnedProjection> row_owned_projections();

// Deletes the entry's rows of `cursor`; returns the number of rows deleted. Opens no
// transaction.
sql::SqlResult<uint64_t> delete_row_owned_projection(sql::Connection& conn, const RowOwnedProjection& entry,
                                                     int64_t cursor);

// Every entry, in list order; the summed row count (saturating). The first failure
// stops it; earlier deletes stay in the caller's transaction.
sql::SqlResult<uint64_t> erase_row_projections(sql::Connection& conn, int64_t cursor);

// erase_row_projections for every cursor of `cursors` at once, one statement per entry;
// the same rows go and the same summed count (saturating) comes back.
sql::SqlResult<uint64_t> erase_row_projections_of(sql::Connection& conn, std::span<const int64_t> cursors);

// The same for the entries of the given facets only (every entry when none is given).
sql::SqlResult<uint64_t> erase_facet_projections_of(sql::Connection& conn, std::span<const int64_t> cursors,
                                                    std::initializer_list<RowOwnedFacet> facets);

// The attribute and attribute-text entries only (canonical_attributes, then
// property_search_index).
sql::SqlResult<uint64_t> purge_row_projections_for_cursor_in(sql::Connection& conn, int64_t cursor);

}  // namespace korvane
