/*
 * Checks which search hits are still live and walks the edges outward from the live node hits.
 * read_search_expand first probes each hit by write cursor with one of two cached statements, one
 * for nodes and one for edges, keeping the live hits in order and collecting the logical ids of
 * live node hits. When depth is nonzero it then runs the recursive expansion query once per
 * collected id, merging reached nodes by logical id under their smallest hop count. The result
 * holds the kept hits, the reached nodes sorted by logical id, and every logical id with hit ids
 * first.
 */
#include "engine/search/search_expansion.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "engine/read/graph_traversal.h"
#include "engine/store/read_view.h"

namespace korvane {

namespace {

// Built once into a function-local static. ?1 is the start id and ?2 the hop bound, and
// edge_validity_sql adds the edge-validity terms at parameter 3. Edges are followed in both
// directions. visited is the current path as ids separated by char(30), and the instr test stops a
// path from re-entering a node on it. MIN(depth) per node gives the fewest hops among the rows
// walked, the start node is excluded, and both the walk and the answer are capped by row limits.
const std::string& expansion_sql() {
  static const std::string sql =
      "WITH RECURSIVE\n"
      "  traversal(logical_id, depth, visited) AS (\n"
      "    SELECT n.logical_id, 0, char(30) || n.logical_id || char(30)\n"
      "    FROM canonical_nodes n\n"
      "    WHERE n.logical_id = ?1 AND n.superseded_at IS NULL AND n.state = 'active'\n"
      "    UNION ALL\n"
      "    SELECT\n"
      "      CASE WHEN e.from_id = t.logical_id THEN e.to_id ELSE e.from_id END,\n"
      "      t.depth + 1,\n"
      "      t.visited || CASE WHEN e.from_id = t.logical_id THEN e.to_id ELSE e.from_id END || char(30)\n"
      "    FROM traversal t\n"
      "    JOIN canonical_edges e ON (e.from_id = t.logical_id OR e.to_id = t.logical_id)\n"
      "    JOIN canonical_nodes next_n\n"
      "      ON next_n.logical_id = CASE WHEN e.from_id = t.logical_id THEN e.to_id ELSE e.from_id END\n"
      "      AND next_n.superseded_at IS NULL AND next_n.state = 'active'\n"
      "    WHERE t.depth < ?2\n"
      "      AND e.superseded_at IS NULL" +
      edge_validity_sql("e", 3) +
      "\n"
      "      AND instr(t.visited,\n"
      "            char(30) || CASE WHEN e.from_id = t.logical_id THEN e.to_id ELSE e.from_id END || char(30)) = 0\n"
      "    LIMIT " +
      std::to_string(kTraversalRowLimit) +
      "\n"
      "  )\n"
      "SELECT n.logical_id, n.kind, n.body, n.write_cursor, MIN(tr.depth) AS min_depth\n"
      "FROM traversal tr\n"
      "JOIN canonical_nodes n ON n.logical_id = tr.logical_id\n"
      "WHERE n.superseded_at IS NULL AND n.state = 'active'\n"
      "  AND tr.logical_id != ?1\n"
      "GROUP BY n.logical_id\n"
      "LIMIT " +
      std::to_string(kTraversalAnswerLimit);
  return sql;
}

}  // namespace

sql::SqlResult<SearchExpandResult> read_search_expand(sql::Connection& connection,
                                                      const std::vector<SearchHit>& hits, uint32_t depth) {
  // Node hits are checked for a live row at their write cursor, and the logical id is read from
  // it; edge hits only need a row to exist.
  auto node_live = connection.prepare_cached(
      "SELECT logical_id FROM canonical_nodes\n"
      "             WHERE write_cursor = ?1 AND superseded_at IS NULL AND state = 'active'\n"
      "             LIMIT 1");
  if (!node_live) return std::unexpected(node_live.error());
  auto edge_live = connection.prepare_cached(
      "SELECT 1 FROM canonical_edges\n"
      "             WHERE write_cursor = ?1 AND superseded_at IS NULL\n"
      "             LIMIT 1");
  if (!edge_live) return std::unexpected(edge_live.error());

  SearchExpandResult result;
  std::vector<std::string> live_ids;  // non-empty logical ids of live hits, in hit order
  for (const SearchHit& hit : hits) {
    const bool edge = hit.branch == SearchBranch::TextEdge;
    sql::Statement& stmt = edge ? *edge_live : *node_live;
    KORVANE_SQL_TRY(stmt.reset());
    KORVANE_SQL_TRY(stmt.bind_int64(1, static_cast<int64_t>(hit.write_cursor)));
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    // A hit whose write cursor no longer names a live row is dropped from both the returned hits
    // and the walk.
    if (!*row) continue;
    // The id is copied out before the reset below, which releases the row.
    std::string id = edge ? std::string() : stmt.column_optional_text(0).value_or("");
    KORVANE_SQL_TRY(stmt.reset());
    result.search_hits.push_back(hit);
    if (!id.empty()) live_ids.push_back(std::move(id));
  }
  // Nodes that are themselves live hits are kept out of the expanded list.
  const std::unordered_set<std::string> hit_ids(live_ids.begin(), live_ids.end());

  std::map<std::string, ExpandedNode> reached;  // ordered by logical id, bytewise
  // A depth of 0, or no live node hits, skips the walk entirely; the result then holds only the
  // kept hits and their ids.
  if (depth != 0 && !live_ids.empty()) {
    auto stmt = connection.prepare_cached(expansion_sql());
    if (!stmt) return std::unexpected(stmt.error());
    // The clock is read once, so every walk in this call judges edge validity at the same instant.
    const int64_t instant = read_query_clock();
    for (const std::string& id : live_ids) {
      KORVANE_SQL_TRY(stmt->reset());
      KORVANE_SQL_TRY(stmt->bind_all(id, static_cast<int64_t>(depth), instant));
      while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto node = node_record_from_row(*stmt);
        if (!node) return std::unexpected(node.error());
        // Column 4 is min_depth, the fewest hops for this node from the current start id.
        const auto hops = static_cast<uint32_t>(stmt->column_int64(4));
        if (hit_ids.contains(node->logical_id)) continue;
        auto [it, inserted] = reached.try_emplace(node->logical_id, ExpandedNode{*node, hops});
        // A node reached from several hits keeps its smallest hop count. For example, a node at 2
        // hops from the first hit and 1 hop from the second ends with hop_count 1.
        if (!inserted) it->second.hop_count = std::min(it->second.hop_count, hops);
      }
    }
  }
  // all_logical_ids lists live hit ids without repeats in hit order, followed by the reached ids
  // in the map's bytewise order.
  std::unordered_set<std::string> listed;
  for (const std::string& id : live_ids) {
    if (listed.insert(id).second) result.all_logical_ids.push_back(id);
  }
  for (auto& [id, node] : reached) {
    if (listed.insert(id).second) result.all_logical_ids.push_back(id);
    result.expanded.push_back(std::move(node));
  }
  return result;
}

}  // namespace korvane
