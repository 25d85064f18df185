#include "engine/erasure/purged_edge_pins.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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

using Endpoints = std::tuple<std::string, std::string, std::string>;

// A superseded edge that survives the purge.
struct SupersededEdge {
  int64_t superseded_at = 0;
  std::optional<std::string> logical_id;
  Endpoints ends;
  bool bodied = false;
};

constexpr std::string_view kVersionsOfIds =
    "SELECT write_cursor, superseded_at, logical_id, from_id, to_id, kind, body IS NOT NULL FROM canonical_edges "
    "WHERE logical_id IN (SELECT value FROM json_each(?1)) AND superseded_at IS NOT NULL";
constexpr std::string_view kVersionsOfEndpoints =
    "SELECT write_cursor, superseded_at, logical_id, from_id, to_id, kind, body IS NOT NULL FROM canonical_edges "
    "WHERE from_id = ?1 AND to_id = ?2 AND kind = ?3 AND superseded_at IS NOT NULL";

// Walks down from the removed edges. An edge supersedes the edges of its logical id and,
// when it has a body, those with its endpoints and kind, so the edges it superseded are
// found among those; the ones a removed edge superseded by endpoints touch the purged id
// and go with it. A walk looks up the edges of each logical id once (one pass over the
// table, as superseded versions have no index by logical id) and those of each endpoints
// and kind once (through the endpoint index).
class ChainWalk {
 public:
  explicit ChainWalk(const PurgedEdges& purged) : purged_(purged) {
    for (int64_t cursor : purged.cursors) top_.emplace(cursor, cursor);
  }

  sql::SqlResult<void> run(sql::Connection& conn) {
    std::vector<std::string> ids;
    for (const auto& [id, cursors] : purged_.by_logical_id) ids.push_back(id);
    std::vector<Endpoints> ends;
    while (!ids.empty() || !ends.empty()) {
      if (!ids.empty()) KORVANE_SQL_TRY(load(conn, kVersionsOfIds, nlohmann::json(ids).dump()));
      for (const auto& [from, to, kind] : ends) KORVANE_SQL_TRY(load(conn, kVersionsOfEndpoints, from, to, kind));
      searched_ids_.insert(ids.begin(), ids.end());
      searched_ends_.insert(ends.begin(), ends.end());
      extend(ids, ends);
    }
    return {};
  }

  // Each edge to pin with the removed edge it is pinned to, where that changes its row:
  // the members of a chain, and the older versions of a removed edge's logical id (pinned
  // to the oldest removed version after them).
  std::vector<std::pair<int64_t, int64_t>> pins() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& [cursor, edge] : found_) {
      std::optional<int64_t> pin;
      if (auto above = top_.find(cursor); above != top_.end()) {
        pin = above->second;
      } else if (edge.logical_id) {
        auto versions = purged_.by_logical_id.find(*edge.logical_id);
        if (versions != purged_.by_logical_id.end()) {
          auto later = std::upper_bound(versions->second.begin(), versions->second.end(), cursor);
          if (later != versions->second.end()) pin = *later;
        }
      }
      if (pin && *pin != edge.superseded_at) out.emplace_back(cursor, *pin);
    }
    return out;
  }

 private:
  template <class... Args>
  sql::SqlResult<void> load(sql::Connection& conn, std::string_view query, const Args&... args) {
    auto stmt = conn.prepare_cached(query);
    if (!stmt) return std::unexpected(stmt.error());
    KORVANE_SQL_TRY(stmt->bind_all(args...));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const int64_t cursor = stmt->column_int64(0);
      if (std::binary_search(purged_.cursors.begin(), purged_.cursors.end(), cursor)) continue;
      found_.try_emplace(cursor, SupersededEdge{stmt->column_int64(1), stmt->column_optional_text(2),
                                                {stmt->column_text(3), stmt->column_text(4), stmt->column_text(5)},
                                                stmt->column_int64(6) != 0});
    }
    return {};
  }

  // The chains grown by the edges found; then what is still to be searched under them.
  // An edge's superseder is later than it: from the newest down, it is settled first.
  void extend(std::vector<std::string>& ids, std::vector<Endpoints>& ends) {
    for (auto it = found_.rbegin(); it != found_.rend(); ++it) {
      auto above = top_.find(it->second.superseded_at);
      if (above != top_.end()) top_.emplace(it->first, above->second);
    }
    std::set<std::string> next_ids;
    std::set<Endpoints> next_ends;
    for (const auto& [cursor, edge] : found_) {
      if (!top_.contains(cursor)) continue;
      if (edge.logical_id && !searched_ids_.contains(*edge.logical_id)) next_ids.insert(*edge.logical_id);
      if (edge.bodied && !searched_ends_.contains(edge.ends)) next_ends.insert(edge.ends);
    }
    ids.assign(next_ids.begin(), next_ids.end());
    ends.assign(next_ends.begin(), next_ends.end());
  }

  const PurgedEdges& purged_;
  std::map<int64_t, SupersededEdge> found_;         // by cursor
  std::unordered_map<int64_t, int64_t> top_;        // chain member -> the removed edge above it
  std::set<std::string> searched_ids_;
  std::set<Endpoints> searched_ends_;
};

}  // namespace

sql::SqlResult<void> pin_versions_under_purged_edges(sql::Connection& conn, std::string_view logical_id) {
  auto purged = purged_edges(conn, logical_id);
  if (!purged) return std::unexpected(purged.error());
  // A removed edge without a logical id superseded only edges that touch the purged id.
  if (purged->by_logical_id.empty()) return {};
  ChainWalk walk(*purged);
  KORVANE_SQL_TRY(walk.run(conn));
  for (const auto& [edge, removed] : walk.pins()) {
    KORVANE_SQL_TRY(
        conn.execute("UPDATE canonical_edges SET superseded_at = ?1 WHERE write_cursor = ?2", removed, edge));
  }
  return {};
}

}  // namespace korvane
