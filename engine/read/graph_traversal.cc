/*
 * Finds a node's neighbours with one recursive SQL statement. build_bfs_sql joins
 * direction-specific edge and next-node expressions with the view's node clauses, and
 * read_neighbors prepares it through the cache, binds it and collects rows into NodeRecords. Each
 * traversal row carries a char(30)-delimited string of the ids on its path, and a step into an id
 * already in that string is refused, so cycles end. explain_neighbors returns the plan detail
 * lines of the same statement.
 */
#include "engine/read/graph_traversal.h"


namespace korvane {

namespace {

std::string next_node_expr(TraversalDirection direction) {
  switch (direction) {
    case TraversalDirection::Outgoing: return "e.to_id";
    case TraversalDirection::Incoming: return "e.from_id";
    case TraversalDirection::Both: break;
  }
  // For Both, the step goes to whichever end of the edge is not the current node; a self-loop
  // yields the current node again, which the visited test then refuses.
  return "CASE WHEN e.from_id = t.logical_id THEN e.to_id ELSE e.from_id END";
}

std::string edge_join(TraversalDirection direction) {
  switch (direction) {
    case TraversalDirection::Outgoing: return "e.from_id = t.logical_id";
    case TraversalDirection::Incoming: return "e.to_id = t.logical_id";
    case TraversalDirection::Both: break;
  }
  // This condition must pair with next_node_expr, so that the node stepped to is the edge's far
  // end.
  return "(e.from_id = t.logical_id OR e.to_id = t.logical_id)";
}

sql::SqlResult<std::vector<NodeRecord>> read_node_rows(sql::Statement& stmt) {
  std::vector<NodeRecord> nodes;
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    // A false step marks the end of the rows; an error at any row discards the nodes collected so
    // far.
    if (!*row) return nodes;
    auto node = node_record_from_row(stmt);
    if (!node) return std::unexpected(node.error());
    nodes.push_back(std::move(*node));
  }
}

}  // namespace

std::string build_bfs_sql(TraversalDirection direction, const ReadView& view) {
  const std::string next = next_node_expr(direction);
  // The seed is the root at depth 0, and only when the view admits it, so a root outside the view
  // has no neighbours. Each step needs depth below ?2, an unsuperseded edge passing the ?4
  // validity clause, and a view-visible next node. The inner LIMIT caps the traversal rows,
  // DISTINCT folds nodes reached by several paths, the root is dropped, and at most
  // kTraversalAnswerLimit rows return.
  return "WITH RECURSIVE\n"
         "  traversal(logical_id, depth, visited) AS (\n"
         "    SELECT n.logical_id, 0, char(30) || n.logical_id || char(30)\n"
         "    FROM canonical_nodes n\n"
         "    WHERE n.logical_id = ?1" +
         view.node_sql("n", 3) +
         "\n"
         "    UNION ALL\n"
         "    SELECT " +
         next + ", t.depth + 1, t.visited || " + next +
         " || char(30)\n"
         "    FROM traversal t\n"
         "    JOIN canonical_edges e ON " +
         edge_join(direction) +
         "\n"
         "    JOIN canonical_nodes next_n ON next_n.logical_id = " +
         next + view.node_sql("next_n", 3) +
         "\n"
         "    WHERE t.depth < ?2\n"
         "      AND e.superseded_at IS NULL" +
         edge_validity_sql("e", 4) +
         "\n"
         "      AND instr(t.visited, char(30) || " +
         next +
         " || char(30)) = 0\n"
         "    LIMIT " +
         std::to_string(kTraversalRowLimit) +
         "\n"
         "  )\n"
         "SELECT DISTINCT n.logical_id, n.kind, n.body, n.write_cursor\n"
         "FROM traversal tr\n"
         "JOIN canonical_nodes n ON n.logical_id = tr.logical_id\n"
         "WHERE tr.logical_id != ?1" +
         view.node_sql("n", 3) +
         "\n"
         "LIMIT " +
         std::to_string(kTraversalAnswerLimit);
}

sql::SqlResult<std::vector<NodeRecord>> read_neighbors(sql::Connection& connection, std::string_view root,
                                                       uint32_t depth, TraversalDirection direction,
                                                       const ReadView& view) {
  auto stmt = connection.prepare_cached(build_bfs_sql(direction, view));
  if (!stmt) return std::unexpected(stmt.error());
  const int64_t instant = view.instant();  // the edge clause always needs it
  const int64_t view_instant = view.include_out_of_window ? 0 : instant;
  // With include_out_of_window the statement has no ?3; binding stops at the last one.
  KORVANE_SQL_TRY(stmt->bind_text(1, root));
  KORVANE_SQL_TRY(stmt->bind_int64(2, depth));
  if (!view.include_out_of_window) KORVANE_SQL_TRY(stmt->bind_int64(3, view_instant));
  KORVANE_SQL_TRY(stmt->bind_int64(4, instant));
  return read_node_rows(*stmt);
}

sql::SqlResult<std::vector<std::string>> explain_neighbors(sql::Connection& connection, std::string_view root,
                                                           uint32_t depth, TraversalDirection direction) {
  // The plan is that of the default ReadView's statement, prepared outside the statement cache.
  auto stmt = connection.prepare("EXPLAIN QUERY PLAN " + build_bfs_sql(direction, ReadView{}));
  if (!stmt) return std::unexpected(stmt.error());
  const int64_t instant = read_query_clock();
  // The four values fill ?1 to ?4 in order, with the current query clock used as both instants.
  KORVANE_SQL_TRY(stmt->bind_all(std::string(root), static_cast<int64_t>(depth), instant, instant));
  std::vector<std::string> details;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return details;
    // Column 3 of an EXPLAIN QUERY PLAN row is SQLite's detail text, so each plan row gives one
    // string.
    details.push_back(stmt->column_text(3));
  }
}

}  // namespace korvane
