#include "engine/erasure/purged_edge_pins.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/read/read_records.h"

namespace korvane {

namespace {

// The edges the purge removes: their cursors, ascending, and those of each logical id.
struct PurgedEdges {
  std::vector<int64_t> cursors;
  std::map<std::string, std::vector<int64_t>, std::less<>> by_logical_id;
};

sql::SqlResult<PurgedEdges> purged_edges(sql::Connection& conn, std::string_view logical_id) {
  auto stmt = conn.prepare_cached(
      "SELECT write_cursor, logical_id FROM canonical_edges WHERE from_id = ?1 OR to_id = ?1 ORDER BY write_cursor");
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_text(1, logical_id));
  PurgedEdges out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.cursors.push_back(stmt->column_int64(0));
    if (auto id = stmt->column_optional_text(1)) out.by_logical_id[*id].push_back(out.cursors.back());
  }
  return out;
}

struct SupersededEdge {
  int64_t cursor = 0;
  int64_t superseded_at = 0;
  std::optional<std::string> logical_id;
};

// Every superseded edge that survives the purge, older than its newest removed edge (all
// it can pin are older).
sql::SqlResult<std::vector<SupersededEdge>> surviving_superseded_edges(sql::Connection& conn,
                                                                       std::string_view logical_id,
                                                                       int64_t newest_purged) {
  auto stmt = conn.prepare_cached(
      "SELECT write_cursor, superseded_at, logical_id FROM canonical_edges WHERE superseded_at IS NOT NULL AND "
      "write_cursor < ?2 AND from_id <> ?1 AND to_id <> ?1");
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_all(logical_id, newest_purged));
  std::vector<SupersededEdge> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({stmt->column_int64(0), stmt->column_int64(1), stmt->column_optional_text(2)});
  }
  return out;
}

// Each pinned edge with the removed edge it is pinned to.
std::unordered_map<int64_t, int64_t> plan_pins(const PurgedEdges& purged, std::vector<SupersededEdge>& edges) {
  std::unordered_map<int64_t, int64_t> pins;
  // The chains: an edge is superseded by a later one, so walking from the newest down, an
  // edge's superseder is settled before the edge itself.
  std::unordered_map<int64_t, int64_t> top;  // chain member -> the removed edge above it
  for (int64_t cursor : purged.cursors) top.emplace(cursor, cursor);
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.cursor > b.cursor; });
  for (const SupersededEdge& edge : edges) {
    auto above = top.find(edge.superseded_at);
    if (above == top.end()) continue;
    top.emplace(edge.cursor, above->second);
    pins.emplace(edge.cursor, above->second);
  }
  // The older versions of a removed edge's logical id: pinned to the oldest removed
  // version after them.
  for (const SupersededEdge& edge : edges) {
    if (!edge.logical_id || pins.contains(edge.cursor)) continue;
    auto versions = purged.by_logical_id.find(*edge.logical_id);
    if (versions == purged.by_logical_id.end()) continue;
    auto later = std::upper_bound(versions->second.begin(), versions->second.end(), edge.cursor);
    if (later != versions->second.end()) pins.emplace(edge.cursor, *later);
  }
  // Only what changes is written.
  for (const SupersededEdge& edge : edges) {
    auto pin = pins.find(edge.cursor);
    if (pin != pins.end() && pin->second == edge.superseded_at) pins.erase(pin);
  }
  return pins;
}

}  // namespace

sql::SqlResult<void> pin_versions_under_purged_edges(sql::Connection& conn, std::string_view logical_id) {
  auto purged = purged_edges(conn, logical_id);
  if (!purged) return std::unexpected(purged.error());
  if (purged->cursors.empty()) return {};
  auto edges = surviving_superseded_edges(conn, logical_id, purged->cursors.back());
  if (!edges) return std::unexpected(edges.error());
  for (const auto& [edge, removed] : plan_pins(*purged, *edges)) {
    KORVANE_SQL_TRY(
        conn.execute("UPDATE canonical_edges SET superseded_at = ?1 WHERE write_cursor = ?2", removed, edge));
  }
  return {};
}

}  // namespace korvane
