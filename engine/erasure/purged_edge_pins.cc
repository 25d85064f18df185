#include "engine/erasure/purged_edge_pins.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/read/read_records.h"
#include "engine/store/row_cursor.h"

namespace korvane {

namespace {

// The removed edges with a logical id: their cursors, ascending, all and by logical id.
struct RemovedVersions {
  std::vector<int64_t> cursors;
  std::map<std::string, std::vector<int64_t>, std::less<>> by_logical_id;
};

sql::SqlResult<RemovedVersions> removed_versions(sql::Connection& conn, std::string_view logical_id) {
  auto stmt = conn.prepare_cached(
      "SELECT write_cursor, logical_id, rowid FROM canonical_edges WHERE (from_id = ?1 OR to_id = ?1) AND logical_id "
      "IS NOT NULL ORDER BY write_cursor");
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_text(1, logical_id));
  RemovedVersions out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto cursor = row_cursor(*stmt, 0, {"canonical_edges", "write_cursor", 2});
    if (!cursor) return std::unexpected(cursor.error());
    out.cursors.push_back(*cursor);
    out.by_logical_id[stmt->column_text(1)].push_back(out.cursors.back());
  }
  return out;
}

// Each older version of a removed edge's logical id that survives the purge, with the
// oldest removed version after it, unless a removed edge replaced it directly (it is
// pinned as it stands). Superseded versions have no index by logical id: one pass over
// the table finds those of every removed id.
sql::SqlResult<std::vector<std::pair<int64_t, int64_t>>> older_version_pins(sql::Connection& conn,
                                                                           std::string_view logical_id,
                                                                           const RemovedVersions& removed) {
  std::vector<std::string> ids;
  for (const auto& [id, cursors] : removed.by_logical_id) ids.push_back(id);
  auto stmt = conn.prepare_cached(
      "SELECT write_cursor, superseded_at, logical_id, rowid FROM canonical_edges WHERE logical_id IN (SELECT value FROM "
      "json_each(?1)) AND superseded_at IS NOT NULL AND from_id IS NOT ?2 AND to_id IS NOT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_all(nlohmann::json(ids).dump(), logical_id));
  std::vector<std::pair<int64_t, int64_t>> pins;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto cursor = row_cursor(*stmt, 0, {"canonical_edges", "write_cursor", 3});
    if (!cursor) return std::unexpected(cursor.error());
    auto superseder = row_cursor(*stmt, 1, {"canonical_edges", "superseded_at", 3});
    if (!superseder) return std::unexpected(superseder.error());
    if (std::binary_search(removed.cursors.begin(), removed.cursors.end(), *superseder)) continue;
    const std::vector<int64_t>& versions = removed.by_logical_id.find(stmt->column_text(2))->second;
    auto later = std::upper_bound(versions.begin(), versions.end(), *cursor);
    if (later != versions.end()) pins.emplace_back(*cursor, *later);
  }
  return pins;
}

}  // namespace

sql::SqlResult<void> pin_versions_under_purged_edges(sql::Connection& conn, std::string_view logical_id) {
  auto removed = removed_versions(conn, logical_id);
  if (!removed) return std::unexpected(removed.error());
  // A removed edge without a logical id replaced only edges with its endpoints, which
  // touch the purged id and go with it.
  if (removed->cursors.empty()) return {};
  auto pins = older_version_pins(conn, logical_id, *removed);
  if (!pins) return std::unexpected(pins.error());
  std::vector<int64_t> pinned;
  for (const auto& [edge, pin] : *pins) pinned.push_back(edge);
  KORVANE_SQL_TRY(refuse_shared_cursors(conn, pinned));
  for (const auto& [edge, pin] : *pins) {
    KORVANE_SQL_TRY(conn.execute("UPDATE canonical_edges SET superseded_at = ?1 WHERE write_cursor = ?2", pin, edge));
  }
  return {};
}

}  // namespace korvane
