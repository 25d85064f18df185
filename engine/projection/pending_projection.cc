/*
 * Answers whether any row still owes a vector, and builds the SQL the dispatcher uses to fetch
 * such rows. A node is pending when its kind is enrolled in _korvane_vector_kinds, its write
 * cursor is past the projection cursor and it has no terminal row. An edge is pending while
 * edge_fact is enrolled, if it has a body, is not superseded, is still valid at the given instant,
 * is past the cursor and has no terminal row. The existence checks stop at the first match with
 * LIMIT 1.
 */
#include "engine/projection/pending_projection.h"

#include "engine/store/connection_setup.h"
#include "engine/projection/projection_cursor.h"
#include "engine/store/read_view.h"

namespace korvane {

namespace {

// The LEFT JOIN with an IS NULL test keeps only nodes that have no terminal row; ?1 is the
// projection cursor.
constexpr std::string_view kPendingNodes =
    "SELECT 1 FROM canonical_nodes JOIN _korvane_vector_kinds ON _korvane_vector_kinds.kind = canonical_nodes.kind "
    "LEFT JOIN _korvane_projection_terminal ON _korvane_projection_terminal.write_cursor = "
    "canonical_nodes.write_cursor WHERE canonical_nodes.write_cursor > ?1 AND "
    "_korvane_projection_terminal.write_cursor IS NULL LIMIT 1";

sql::SqlResult<bool> has_row(sql::Connection& conn, std::string_view sql, int64_t param) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_int64(1, param); !ok) return std::unexpected(ok.error());
  // step() yields true when a row came back, and that is the answer.
  return stmt->step();
}

}  // namespace

// The number is spliced into the text, so the caller picks which ?N holds the validity instant: 2
// gives "ce.t_invalid > ?2".
std::string pending_edge_projection_from_where(int validity_param) {
  const std::string k = std::to_string(validity_param);
  return "FROM canonical_edges ce JOIN _korvane_vector_kinds ON _korvane_vector_kinds.kind = 'edge_fact' "
         "LEFT JOIN _korvane_projection_terminal pt ON pt.write_cursor = ce.write_cursor "
         "WHERE ce.body IS NOT NULL AND ce.superseded_at IS NULL AND (ce.t_invalid IS NULL OR ce.t_invalid > ?" +
         k + ") AND pt.write_cursor IS NULL";
}

// Both arms share ?1 for the cursor, and the edge arm takes the instant from ?2. The limit is
// written into the text, so each limit makes a distinct statement.
std::string pending_projection_rows_sql(uint64_t limit) {
  return "SELECT write_cursor, kind, body FROM ( SELECT canonical_nodes.write_cursor AS write_cursor, "
         "canonical_nodes.kind AS kind, canonical_nodes.body AS body FROM canonical_nodes JOIN _korvane_vector_kinds "
         "ON _korvane_vector_kinds.kind = canonical_nodes.kind LEFT JOIN _korvane_projection_terminal ON "
         "_korvane_projection_terminal.write_cursor = canonical_nodes.write_cursor WHERE "
         "canonical_nodes.write_cursor > ?1 AND _korvane_projection_terminal.write_cursor IS NULL UNION ALL "
         "SELECT ce.write_cursor AS write_cursor, 'edge_fact' AS kind, ce.body AS body " +
         pending_edge_projection_from_where(2) + " AND ce.write_cursor > ?1 ) ORDER BY write_cursor LIMIT " +
         std::to_string(limit);
}

sql::SqlResult<bool> connection_has_pending_projection_work(sql::Connection& conn) {
  auto cursor = load_projection_cursor(conn);
  if (!cursor) return std::unexpected(cursor.error());
  // Nodes are checked first; a hit skips the edge query.
  auto nodes = has_row(conn, kPendingNodes, static_cast<int64_t>(*cursor));
  if (!nodes) return std::unexpected(nodes.error());
  if (*nodes) return true;
  // The edges the runtime would take, as for nodes: past the cursor (an edge made pending
  // again, by an erasure that makes it current, holds the cursor below it), found through
  // the write cursor's index.
  auto stmt = conn.prepare_cached("SELECT 1 " + pending_edge_projection_from_where(1) +
                                  " AND ce.write_cursor > ?2 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  // Here ?1 is the validity instant from read_query_clock and ?2 is the cursor, the reverse of the
  // dispatcher statement's numbering.
  if (auto ok = stmt->bind_all(read_query_clock(), static_cast<int64_t>(*cursor)); !ok) {
    return std::unexpected(ok.error());
  }
  return stmt->step();
}

sql::SqlResult<bool> database_has_pending_projection_work(const std::string& path) {
  // Opens a connection of its own for each call, so the check does not need the engine's writer.
  auto conn = open_runtime_connection(path);
  if (!conn) return std::unexpected(conn.error());
  return connection_has_pending_projection_work(*conn);
}

}  // namespace korvane
