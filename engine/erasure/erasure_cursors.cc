#include "engine/erasure/erasure_cursors.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

#include "engine/erasure/fulltext_erasure.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/row_owned_projection.h"
#include "engine/store/cursor_set.h"
#include "engine/store/row_cursor.h"
#include "schema/fulltext_tables.h"

namespace korvane {

sql::SqlResult<std::vector<int64_t>> select_cursors(sql::Connection& conn, std::string_view query,
                                                    std::string_view param, std::string_view table) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, param); !ok) return std::unexpected(ok.error());
  std::vector<int64_t> cursors;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto cursor = row_cursor(*stmt, 0, {table});
    if (!cursor) return std::unexpected(cursor.error());
    cursors.push_back(*cursor);
  }
  return cursors;
}

sql::SqlResult<uint64_t> erase_cursor_projections(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                                  const std::vector<int64_t>& edges) {
  std::vector<int64_t> cursors(nodes);
  cursors.insert(cursors.end(), edges.begin(), edges.end());
  auto taken = prepare_fulltext_erasure(conn, cursors);
  if (!taken) return std::unexpected(taken.error());
  auto rest = erase_row_projections_of(conn, cursors);
  if (!rest) return std::unexpected(rest.error());
  return *taken + *rest;
}

namespace {

// The canonical rows that hold each of a set of cursors (?1), nodes and edges together.
constexpr std::string_view kCursorHolders =
    "SELECT value, (SELECT COUNT(*) FROM canonical_nodes WHERE write_cursor = value) + (SELECT COUNT(*) FROM "
    "canonical_edges WHERE write_cursor = value) FROM (SELECT DISTINCT value FROM json_each(?1))";

// The rows of each node full-text table written under a set of cursors (?1).
constexpr std::string_view kNodeTextRows[] = {
    "SELECT COUNT(*) FROM search_index_content WHERE c2 IN (SELECT value FROM json_each(?1))",
    "SELECT COUNT(*) FROM search_index_v2_content WHERE c3 IN (SELECT value FROM json_each(?1))",
};
// The edges of a set of cursors (?1) that carry a body, each written with one full-text
// row; and the full-text rows found under them.
constexpr std::string_view kBodiedEdges =
    "SELECT COUNT(*) FROM canonical_edges WHERE write_cursor IN (SELECT value FROM json_each(?1)) AND body IS NOT "
    "NULL";
constexpr std::string_view kEdgeTextRows =
    "SELECT COUNT(*) FROM search_index_edges_content WHERE c2 IN (SELECT value FROM json_each(?1))";

// The derived rows that no canonical row holds (the edge full-text table's third).
constexpr size_t kEdgeText = 2;
constexpr std::string_view kUnownedRows[] = {
    "DELETE FROM search_index WHERE rowid IN (SELECT id FROM search_index_content WHERE c2 NOT IN (SELECT "
    "write_cursor FROM canonical_nodes))",
    "DELETE FROM search_index_v2 WHERE rowid IN (SELECT id FROM search_index_v2_content WHERE c3 NOT IN (SELECT "
    "write_cursor FROM canonical_nodes))",
    "DELETE FROM search_index_edges WHERE rowid IN (SELECT id FROM search_index_edges_content WHERE c2 NOT IN "
    "(SELECT write_cursor FROM canonical_edges))",
    "DELETE FROM property_search_index WHERE rowid IN (SELECT id FROM property_search_index_content WHERE c2 NOT IN "
    "(SELECT write_cursor FROM canonical_nodes))",
    "DELETE FROM canonical_attributes WHERE write_cursor NOT IN (SELECT write_cursor FROM canonical_nodes)",
    "DELETE FROM vector_default WHERE rowid IN (SELECT rowid FROM vector_default WHERE rowid NOT IN (SELECT "
    "write_cursor FROM canonical_nodes) AND rowid NOT IN (SELECT write_cursor FROM canonical_edges))",
    "DELETE FROM _korvane_vector_rows WHERE write_cursor NOT IN (SELECT write_cursor FROM canonical_nodes) AND "
    "write_cursor NOT IN (SELECT write_cursor FROM canonical_edges)",
};

// The first row of each table the sweep reads whose cursor is not an integer: the sweep
// would take it for a row no canonical row holds.
struct DerivedCursors {
  std::string_view query;
  CursorColumn where;
};
constexpr DerivedCursors kDerivedCursors[] = {
    {"SELECT c2, id FROM search_index_content WHERE typeof(c2) <> 'integer' LIMIT 1",
     {"search_index", "write_cursor", 1, "DELETE FROM search_index WHERE rowid = "}},
    {"SELECT c3, id FROM search_index_v2_content WHERE typeof(c3) <> 'integer' LIMIT 1",
     {"search_index_v2", "write_cursor", 1, "DELETE FROM search_index_v2 WHERE rowid = "}},
    {"SELECT c2, id FROM search_index_edges_content WHERE typeof(c2) <> 'integer' LIMIT 1",
     {"search_index_edges", "write_cursor", 1, "DELETE FROM search_index_edges WHERE rowid = "}},
    {"SELECT c2, id FROM property_search_index_content WHERE typeof(c2) <> 'integer' LIMIT 1",
     {"property_search_index", "write_cursor", 1, "DELETE FROM property_search_index WHERE rowid = "}},
    {"SELECT write_cursor, rowid FROM canonical_attributes WHERE typeof(write_cursor) <> 'integer' LIMIT 1",
     {"canonical_attributes", "write_cursor", 1, "DELETE FROM canonical_attributes WHERE rowid = "}},
    {"SELECT write_cursor, rowid FROM _korvane_vector_rows WHERE typeof(write_cursor) <> 'integer' LIMIT 1",
     {"_korvane_vector_rows", "write_cursor", 1, "DELETE FROM _korvane_vector_rows WHERE rowid = "}},
};

// Before an out-of-step erasure deletes anything: a derived row whose cursor is not an
// integer is the damaged-row failure (a text '5' is not the cursor 5 to the statements
// that find a row's derived rows, so such a row may hold the text of a row erased now).
// Only the tables the sweep reads: all of them, or the edge full-text table alone.
sql::SqlResult<void> refuse_damaged_derived_cursors(sql::Connection& conn, bool all) {
  for (size_t t = 0; t < std::size(kDerivedCursors); ++t) {
    if (!all && t != kEdgeText) continue;
    const DerivedCursors& table = kDerivedCursors[t];
    auto stmt = conn.prepare(table.query);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    if (auto cursor = row_cursor(*stmt, 0, table.where); !cursor) return std::unexpected(cursor.error());
  }
  return {};
}

}  // namespace

sql::SqlResult<CursorErasure> plan_cursor_erasure(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                                  const std::vector<int64_t>& edges) {
  CursorErasure plan{nodes, edges, false};
  std::map<int64_t, int64_t> erased;  // cursor -> erased rows that hold it
  for (const auto* list : {&nodes, &edges}) {
    for (int64_t cursor : *list) ++erased[cursor];
  }
  if (erased.empty()) return plan;
  std::vector<int64_t> all(nodes);
  all.insert(all.end(), edges.begin(), edges.end());
  {
    auto stmt = conn.prepare_cached(kCursorHolders);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, cursor_set_json(all)); !bound) return std::unexpected(bound.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Also held by a row that stays: whose are the rows derived under it?
      if (stmt->column_int64(1) > erased[stmt->column_int64(0)]) {
        const int64_t shared[] = {stmt->column_int64(0)};
        if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error());
        if (auto refused = refuse_shared_cursors(conn, shared); !refused) return std::unexpected(refused.error());
      }
    }
  }
  plan.out_of_step = erased.size() != all.size();
  if (!plan.out_of_step && !nodes.empty()) {
    // The node full-text tables find their rows by cursor through an index of their own.
    for (size_t t = 0; t < 2; ++t) {
      if (auto made = conn.execute(schema::fulltext_tables()[t].cursor_index); !made) {
        return std::unexpected(made.error());
      }
      auto rows = conn.query_int64(kNodeTextRows[t], cursor_set_json(nodes));
      if (!rows) return std::unexpected(rows.error());
      if (rows->value_or(0) != static_cast<int64_t>(nodes.size())) plan.out_of_step = true;
    }
  }
  if (!plan.out_of_step && !edges.empty()) {
    // An edge superseded by consolidation lost its full-text row: such an erasure sweeps.
    auto bodied = conn.query_int64(kBodiedEdges, cursor_set_json(edges));
    if (!bodied) return std::unexpected(bodied.error());
    auto rows = conn.query_int64(kEdgeTextRows, cursor_set_json(edges));
    if (!rows) return std::unexpected(rows.error());
    plan.edge_text_out_of_step = rows->value_or(0) != bodied->value_or(0);
  }
  if (plan.out_of_step || plan.edge_text_out_of_step) {
    if (auto sound = refuse_damaged_derived_cursors(conn, plan.out_of_step); !sound) {
      return std::unexpected(sound.error());
    }
  }
  return plan;
}

sql::SqlResult<uint64_t> sweep_unowned_text(sql::Connection& conn, const CursorErasure& plan) {
  uint64_t swept = 0;
  for (size_t t = 0; t < std::size(kUnownedRows); ++t) {
    if (!plan.out_of_step && !(plan.edge_text_out_of_step && t == kEdgeText)) continue;
    auto changed = conn.execute(kUnownedRows[t]);
    if (!changed) return std::unexpected(changed.error());
    swept += static_cast<uint64_t>(std::max<int64_t>(*changed, 0));
  }
  return swept;
}

uint64_t next_cursor(uint64_t last) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return last >= kLargest ? kLargest : last + 1;
}

sql::SqlResult<int64_t> bindable_cursor(uint64_t cursor) {
  if (cursor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return sql::sql_failure(SQLITE_RANGE, "write cursor exceeds the signed 64-bit range");
  }
  return static_cast<int64_t>(cursor);
}

sql::SqlResult<void> settle_erased_cursors(sql::Connection& conn, const std::vector<int64_t>& nodes,
                                           const std::vector<int64_t>& edges, std::optional<int64_t> taken) {
  for (const auto* list : {&nodes, &edges}) {
    for (int64_t cursor : *list) {
      if (auto ok = insert_terminal_row(conn, cursor, kTerminalUpToDate); !ok) return ok;
    }
  }
  if (taken) {
    if (auto ok = insert_terminal_row(conn, *taken, kTerminalUpToDate); !ok) return ok;
  }
  auto advanced = advance_projection_cursor(conn);
  if (!advanced) return std::unexpected(advanced.error());
  return {};
}

}  // namespace korvane
