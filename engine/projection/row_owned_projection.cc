/*
 * Holds a fixed table of eight row-owned projection tables, each with a statement that deletes one
 * write cursor's rows and, for all but vector_default, one that deletes a whole set of cursors
 * given as a JSON array. The functions walk that table in its order, running the chosen entries'
 * deletes and adding up the rows changed. Whole rows, a set of rows restricted to some facets, or
 * only a row's attribute rows can be erased. The first failing statement ends the walk and its
 * error is returned, so entries after it are not touched.
 */
#include "engine/projection/row_owned_projection.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "engine/store/cursor_set.h"

namespace korvane {

namespace {

// The statement texts are spelled out so that no table name is ever assembled at run time.
// A full-text table keeps its rows in its "_content" table, its columns in declaration
// order as c0, c1, ...: the deletes find the rows' ids there, through the schema's index
// on the write cursor, and delete them by id. The vector table finds a row by its rowid
// only when asked for one: a set of them it would look for by reading every row, so its
// rows go one statement each.
constexpr std::array<RowOwnedProjection, 8> kRowOwned = {{
    {"search_index", "write_cursor", RowOwnedFacet::NodeText,
     "DELETE FROM search_index WHERE rowid IN (SELECT id FROM search_index_content WHERE c2 = ?1)",
     "DELETE FROM search_index WHERE rowid IN (SELECT id FROM search_index_content WHERE c2 IN "
     "(SELECT value FROM json_each(?1)))"},
    {"search_index_v2", "write_cursor", RowOwnedFacet::NodeText,
     "DELETE FROM search_index_v2 WHERE rowid IN (SELECT id FROM search_index_v2_content WHERE c3 = ?1)",
     "DELETE FROM search_index_v2 WHERE rowid IN (SELECT id FROM search_index_v2_content WHERE c3 IN "
     "(SELECT value FROM json_each(?1)))"},
    {"search_index_edges", "write_cursor", RowOwnedFacet::EdgeText,
     "DELETE FROM search_index_edges WHERE rowid IN (SELECT id FROM search_index_edges_content WHERE c2 = ?1)",
     "DELETE FROM search_index_edges WHERE rowid IN (SELECT id FROM search_index_edges_content WHERE c2 IN "
     "(SELECT value FROM json_each(?1)))"},
    {"vector_default", "rowid", RowOwnedFacet::Vector,
     "DELETE FROM vector_default WHERE rowid = ?1", ""},
    {"_korvane_vector_rows", "write_cursor", RowOwnedFacet::Vector,
     "DELETE FROM _korvane_vector_rows WHERE write_cursor = ?1",
     "DELETE FROM _korvane_vector_rows WHERE write_cursor IN (SELECT value FROM json_each(?1))"},
    {"_korvane_projection_terminal", "write_cursor", RowOwnedFacet::Terminal,
     "DELETE FROM _korvane_projection_terminal WHERE write_cursor = ?1",
     "DELETE FROM _korvane_projection_terminal WHERE write_cursor IN (SELECT value FROM json_each(?1))"},
    {"canonical_attributes", "write_cursor", RowOwnedFacet::Attribute,
     "DELETE FROM canonical_attributes WHERE write_cursor = ?1",
     "DELETE FROM canonical_attributes WHERE write_cursor IN (SELECT value FROM json_each(?1))"},
    {"property_search_index", "write_cursor", RowOwnedFacet::AttributeText,
     "DELETE FROM property_search_index WHERE rowid IN (SELECT id FROM property_search_index_content WHERE c2 = "
     "?1)",
     "DELETE FROM property_search_index WHERE rowid IN (SELECT id FROM property_search_index_content WHERE c2 IN "
     "(SELECT value FROM json_each(?1)))"},
}};

// Clamps at the largest uint64_t instead of wrapping: for example max - 1 plus 5 gives max, not 3.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Runs the single-cursor delete of each table the predicate accepts, one after another; the total
// counts rows from every table it reached.
template <class Pred>
sql::SqlResult<uint64_t> delete_matching(sql::Connection& conn, int64_t cursor, Pred wanted) {
  uint64_t total = 0;
  for (const RowOwnedProjection& entry : kRowOwned) {
    if (!wanted(entry)) continue;
    auto count = delete_row_owned_projection(conn, entry, cursor);
    if (!count) return std::unexpected(count.error());
    total = saturating_add(total, *count);
  }
  return total;
}

}  // namespace

std::span<const RowOwnedProjection> row_owned_projections() { return kRowOwned; }

sql::SqlResult<uint64_t> delete_row_owned_projection(sql::Connection& conn, const RowOwnedProjection& entry,
                                                     int64_t cursor) {
  auto changed = conn.execute(entry.delete_sql, cursor);
  if (!changed) return std::unexpected(changed.error());
  // A negative change count from the connection is taken as zero, so it cannot turn into a huge
  // unsigned number.
  return *changed < 0 ? uint64_t{0} : static_cast<uint64_t>(*changed);
}

sql::SqlResult<uint64_t> erase_row_projections(sql::Connection& conn, int64_t cursor) {
  // Accepts every entry, vector_default included, whose delete matches its rowid to the cursor.
  return delete_matching(conn, cursor, [](const RowOwnedProjection&) { return true; });
}

sql::SqlResult<uint64_t> erase_row_projections_of(sql::Connection& conn, std::span<const int64_t> cursors) {
  // An empty facet list means no filter, so every table is erased for the given cursors.
  return erase_facet_projections_of(conn, cursors, {});
}

sql::SqlResult<uint64_t> erase_facet_projections_of(sql::Connection& conn, std::span<const int64_t> cursors,
                                                    std::initializer_list<RowOwnedFacet> facets) {
  // With no cursors no statement runs at all and nothing is reported deleted.
  if (cursors.empty()) return uint64_t{0};
  // The JSON array is built once and bound as ?1 to every set statement, where json_each unrolls
  // it.
  const std::string list = cursor_set_json(cursors);
  uint64_t total = 0;
  for (const RowOwnedProjection& entry : kRowOwned) {
    // When facets are named, tables of any other facet are skipped.
    if (facets.size() != 0 && std::find(facets.begin(), facets.end(), entry.facet) == facets.end()) continue;
    // Only vector_default has no set statement; it gets one delete per cursor, so three cursors
    // mean three statements for that table.
    if (entry.delete_set_sql.empty()) {
      for (int64_t cursor : cursors) {
        auto count = delete_row_owned_projection(conn, entry, cursor);
        if (!count) return std::unexpected(count.error());
        total = saturating_add(total, *count);
      }
      continue;
    }
    // A single statement covers the whole cursor set for this table.
    auto changed = conn.execute(entry.delete_set_sql, list);
    if (!changed) return std::unexpected(changed.error());
    total = saturating_add(total, *changed < 0 ? uint64_t{0} : static_cast<uint64_t>(*changed));
  }
  return total;
}

sql::SqlResult<uint64_t> purge_row_projections_for_cursor_in(sql::Connection& conn, int64_t cursor) {
  // Keeps only canonical_attributes and property_search_index, leaving the row's text, vector and
  // terminal rows in place.
  return delete_matching(conn, cursor, [](const RowOwnedProjection& entry) {
    return entry.facet == RowOwnedFacet::Attribute || entry.facet == RowOwnedFacet::AttributeText;
  });
}

}  // namespace korvane
