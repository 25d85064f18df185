#include "engine/erasure/version_restoration.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "engine/projection/attribute_projection.h"
#include "engine/projection/node_projection.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/vector_table.h"
#include "embedder-api/embedder_error.h"
#include "engine/read/read_records.h"
#include "engine/store/row_cursor.h"
#include "engine/store/transition_marks.h"

namespace korvane {

namespace {

// ---- nodes ----------------------------------------------------------------------------

// A version of the erased source that matters to the others: the current one of its
// logical id, or one whose state a transition set.
struct ErasedVersion {
  int64_t cursor = 0;
  std::string logical_id;
  bool current = false;
  bool marked = false;
  std::string state;
  std::optional<std::string> reason;
};

sql::SqlResult<std::vector<ErasedVersion>> erased_versions(sql::Connection& conn, std::string_view source_id) {
  auto stmt = conn.prepare_cached(
      "SELECT n.write_cursor, n.logical_id, n.superseded_at IS NULL, n.state, n.reason, m.write_cursor IS NOT NULL, "
      "n.rowid FROM canonical_nodes n LEFT JOIN _korvane_transition_marks m ON m.write_cursor = n.write_cursor WHERE "
      "n.source_id = ?1 AND n.logical_id IS NOT NULL AND (n.superseded_at IS NULL OR m.write_cursor IS NOT NULL)");
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_text(1, source_id));
  std::vector<ErasedVersion> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto cursor = row_cursor(*stmt, 0, {"canonical_nodes", "write_cursor", 6});
    if (!cursor) return std::unexpected(cursor.error());
    out.push_back({*cursor, stmt->column_text(1), stmt->column_int64(2) != 0, stmt->column_int64(5) != 0,
                   stmt->column_text(3), stmt->column_optional_text(4)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.cursor < b.cursor; });
  return out;
}

// The cursors, ascending, of every version outside the source of each logical id.
using VersionsById = std::map<std::string, std::vector<int64_t>, std::less<>>;

sql::SqlResult<VersionsById> surviving_versions(sql::Connection& conn, std::string_view source_id,
                                                const std::vector<ErasedVersion>& erased) {
  std::set<std::string> ids;
  for (const ErasedVersion& v : erased) ids.insert(v.logical_id);
  auto stmt = conn.prepare_cached(
      "SELECT logical_id, write_cursor, rowid FROM canonical_nodes WHERE logical_id IN (SELECT value FROM json_each(?2)) "
      "AND source_id IS NOT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_all(source_id, nlohmann::json(ids).dump()));
  VersionsById out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto cursor = row_cursor(*stmt, 1, {"canonical_nodes", "write_cursor", 2});
    if (!cursor) return std::unexpected(cursor.error());
    out[stmt->column_text(0)].push_back(*cursor);
  }
  for (auto& [id, cursors] : out) std::sort(cursors.begin(), cursors.end());
  return out;
}

// The newest of `cursors` (ascending) below `limit`.
std::optional<int64_t> newest_below(const std::vector<int64_t>& cursors, int64_t limit) {
  auto it = std::lower_bound(cursors.begin(), cursors.end(), limit);
  if (it == cursors.begin()) return std::nullopt;
  return *std::prev(it);
}

// A version that another program gave a cursor above that of the current version it was
// replaced by: which of them is the newer one?
std::unexpected<sql::SqliteError> newer_than_current(sql::Connection& conn, const ErasedVersion& current,
                                                     int64_t newer) {
  auto rowid = conn.query_int64("SELECT rowid FROM canonical_nodes WHERE write_cursor = ?1", newer);
  if (!rowid) return std::unexpected(rowid.error());
  const std::string row = std::to_string(rowid->value_or(0));
  return damaged_row_failure(
      "holds a row of canonical_nodes (rowid " + row + ") whose write_cursor, " + std::to_string(newer) +
      ", is above that of the current version of its logical id " + quote_escaped(current.logical_id) + " (" +
      std::to_string(current.cursor) +
      "), where korvane gives a version a cursor above those of the versions it replaces: another program changed "
      "it, and the version to make current when the current one is erased is not known. Nothing was changed. Put "
      "back the file from before that change, or, with no engine holding the file, give the row the write cursor "
      "it had, or delete it (DELETE FROM canonical_nodes WHERE rowid = " + row + ")");
}

// Current again; a superseded version kept its full-text rows, vector and terminal row
// and lost its attribute rows, which an active version gets back.
sql::SqlResult<void> make_current(sql::Connection& conn, int64_t cursor) {
  KORVANE_SQL_TRY(conn.execute("UPDATE canonical_nodes SET superseded_at = NULL WHERE write_cursor = ?1", cursor));
  auto stmt = conn.prepare_cached("SELECT body, state FROM canonical_nodes WHERE write_cursor = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_int64(1, cursor));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return sql::sql_failure(sql::SqliteError::kNotSqlite, "no node row at write cursor " + std::to_string(cursor));
  const std::string body = stmt->column_optional_text(0).value_or("");
  const bool active = stmt->column_optional_text(1) == std::optional<std::string>("active");
  KORVANE_SQL_TRY(stmt->reset());
  if (!active) return {};
  KORVANE_SQL_TRY(project_node_attributes(conn, cursor, body));
  return refresh_vector_attr_values_for_row(conn, cursor, body);
}

// ---- edges ----------------------------------------------------------------------------

struct EdgeKey {
  int64_t cursor = 0;
  std::optional<std::string> logical_id;
  std::string from, to, kind;
  bool bodied = false;
};

using Endpoints = std::tuple<std::string, std::string, std::string>;

sql::SqlResult<std::vector<EdgeKey>> edge_keys(sql::Connection& conn, std::string_view query,
                                               std::string_view source_id, std::optional<int64_t> after = std::nullopt,
                                               std::string_view ids = {}, std::string_view froms = {}) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  KORVANE_SQL_TRY(stmt->bind_text(1, source_id));
  if (after) KORVANE_SQL_TRY(stmt->bind_all(source_id, *after, ids, froms));
  std::vector<EdgeKey> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto cursor = row_cursor(*stmt, 0, {"canonical_edges", "write_cursor", 6});
    if (!cursor) return std::unexpected(cursor.error());
    out.push_back({*cursor, stmt->column_optional_text(1), stmt->column_text(2), stmt->column_text(3),
                   stmt->column_text(4), stmt->column_int64(5) != 0});
  }
  return out;
}

// Finds, for each edge, its oldest surviving later edge that supersedes it (same logical
// id, or a body and the same endpoints and kind).
class SupersederIndex {
 public:
  explicit SupersederIndex(const std::vector<EdgeKey>& rows) {
    for (const EdgeKey& row : rows) {
      if (row.logical_id) by_id_[*row.logical_id].push_back(row.cursor);
      if (row.bodied) by_endpoints_[{row.from, row.to, row.kind}].push_back(row.cursor);
    }
    for (auto& [id, cursors] : by_id_) std::sort(cursors.begin(), cursors.end());
    for (auto& [key, cursors] : by_endpoints_) std::sort(cursors.begin(), cursors.end());
  }

  std::optional<int64_t> superseder_of(const EdgeKey& edge) const {
    std::optional<int64_t> found;
    if (edge.logical_id) found = oldest_above(by_id_, *edge.logical_id, edge.cursor);
    if (auto other = oldest_above(by_endpoints_, Endpoints{edge.from, edge.to, edge.kind}, edge.cursor)) {
      found = found ? std::min(*found, *other) : *other;
    }
    return found;
  }

 private:
  template <class Map, class Key>
  static std::optional<int64_t> oldest_above(const Map& map, const Key& key, int64_t cursor) {
    auto group = map.find(key);
    if (group == map.end()) return std::nullopt;
    auto it = std::upper_bound(group->second.begin(), group->second.end(), cursor);
    if (it == group->second.end()) return std::nullopt;
    return *it;
  }

  std::map<std::string, std::vector<int64_t>, std::less<>> by_id_;
  std::map<Endpoints, std::vector<int64_t>> by_endpoints_;
};

int64_t epoch_seconds_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

// Current again. An edge with a body lost its vector with its supersession (its
// full-text row stayed): it is pending embedding once more. True when it was queued.
sql::SqlResult<bool> make_edge_current(sql::Connection& conn, int64_t cursor, int64_t now) {
  KORVANE_SQL_TRY(conn.execute("UPDATE canonical_edges SET superseded_at = NULL WHERE write_cursor = ?1", cursor));
  auto bodied = conn.query_int64("SELECT body IS NOT NULL FROM canonical_edges WHERE write_cursor = ?1", cursor);
  if (!bodied) return std::unexpected(bodied.error());
  if (bodied->value_or(0) == 0) return false;  // nothing to embed: its terminal row stays
  auto vector = conn.query_int64("SELECT 1 FROM _korvane_vector_rows WHERE write_cursor = ?1", cursor);
  if (!vector) return std::unexpected(vector.error());
  if (vector->has_value()) return false;
  KORVANE_SQL_TRY(conn.execute("DELETE FROM _korvane_projection_terminal WHERE write_cursor = ?1", cursor));
  KORVANE_SQL_TRY(enqueue_edge_embedding(conn, cursor, now));
  return true;
}

}  // namespace

sql::SqlResult<NodeRestoration> newest_versions_outside_source(sql::Connection& conn, std::string_view source_id) {
  auto erased = erased_versions(conn, source_id);
  if (!erased) return std::unexpected(erased.error());
  NodeRestoration plan;
  if (erased->empty()) return plan;
  auto surviving = surviving_versions(conn, source_id, *erased);
  if (!surviving) return std::unexpected(surviving.error());
  static const std::vector<int64_t> kNone;
  for (const ErasedVersion& version : *erased) {
    auto found = surviving->find(version.logical_id);
    const std::vector<int64_t>& others = found == surviving->end() ? kNone : found->second;
    if (version.current && !others.empty() && others.back() > version.cursor) {
      return newer_than_current(conn, version, others.back());
    }
    const std::optional<int64_t> older = newest_below(others, version.cursor);
    if (version.marked) {
      plan.erased_marks.push_back(version.cursor);
      if (older) plan.handovers.push_back({*older, version.state, version.reason});
    }
    if (version.current && older) plan.restored.push_back(*older);
  }
  // The versions changed by their cursors: each must name one row.
  std::vector<int64_t> changed(plan.restored);
  for (const StateHandover& handover : plan.handovers) changed.push_back(handover.to);
  KORVANE_SQL_TRY(refuse_shared_cursors(conn, changed));
  return plan;
}

sql::SqlResult<void> restore_versions(sql::Connection& conn, const NodeRestoration& plan) {
  for (const StateHandover& handover : plan.handovers) {
    KORVANE_SQL_TRY(conn.execute("UPDATE canonical_nodes SET state = ?1, reason = ?2 WHERE write_cursor = ?3",
                                 handover.state, handover.reason, handover.to));
    KORVANE_SQL_TRY(mark_state_set_by_transition(conn, handover.to));
  }
  KORVANE_SQL_TRY(forget_transition_marks(conn, plan.erased_marks));
  for (int64_t cursor : plan.restored) KORVANE_SQL_TRY(make_current(conn, cursor));
  return {};
}

sql::SqlResult<EdgeRestoration> edges_superseded_only_by_source(sql::Connection& conn, std::string_view source_id) {
  EdgeRestoration plan;
  // The source's edges through the source index; only a source with edges pays for the
  // look at the superseded ones.
  auto any = conn.query_int64("SELECT 1 FROM canonical_edges WHERE source_id = ?1 LIMIT 1", source_id);
  if (!any) return std::unexpected(any.error());
  if (!any->has_value()) return plan;
  // The surviving edges whose superseder goes (found from the source's edges through the
  // index of superseding cursors). And, found from the source's edges through their
  // endpoints, an edge without a logical id that an edge of the source replaced (a body,
  // the same endpoints and kind) but whose `superseded_at` names a later cursor that no
  // row carries: a purge by an earlier build pinned it past its superseder, down a chain
  // of versions. No other road leaves such an edge (a purge pins only edges with a
  // logical id, consolidation supersedes by logical id, an edge that a purged edge
  // superseded by endpoints went with it).
  auto orphans = edge_keys(conn,
                           "SELECT write_cursor, logical_id, from_id, to_id, kind, body IS NOT NULL, rowid FROM "
                           "canonical_edges e WHERE source_id IS NOT ?1 AND (superseded_at IN (SELECT write_cursor "
                           "FROM canonical_edges WHERE source_id = ?1) OR write_cursor IN (SELECT o.write_cursor FROM "
                           "canonical_edges s JOIN canonical_edges o ON o.from_id = s.from_id AND o.to_id = s.to_id "
                           "AND o.kind = s.kind WHERE s.source_id = ?1 AND s.body IS NOT NULL AND o.logical_id IS "
                           "NULL AND o.superseded_at IS NOT NULL AND s.write_cursor > o.write_cursor AND "
                           "s.write_cursor < o.superseded_at AND NOT EXISTS (SELECT 1 FROM canonical_edges p WHERE "
                           "p.write_cursor = o.superseded_at)))",
                           source_id);
  if (!orphans) return std::unexpected(orphans.error());
  if (orphans->empty()) return plan;
  // A second pass: the surviving edges after the oldest of them that share a logical id
  // or a source node with one of them, among which each finds its new superseder.
  std::set<std::string> ids, froms;
  int64_t oldest = orphans->front().cursor;
  for (const EdgeKey& edge : *orphans) {
    if (edge.logical_id) ids.insert(*edge.logical_id);
    froms.insert(edge.from);
    oldest = std::min(oldest, edge.cursor);
  }
  auto later = edge_keys(conn,
                         "SELECT write_cursor, logical_id, from_id, to_id, kind, body IS NOT NULL, rowid FROM "
                         "canonical_edges WHERE source_id IS NOT ?1 AND write_cursor > ?2 AND (logical_id IN "
                         "(SELECT value FROM json_each(?3)) OR (body IS NOT NULL AND from_id IN (SELECT value FROM "
                         "json_each(?4))))",
                         source_id, oldest, nlohmann::json(ids).dump(), nlohmann::json(froms).dump());
  if (!later) return std::unexpected(later.error());
  const SupersederIndex index(*later);
  for (const EdgeKey& edge : *orphans) {
    if (auto superseder = index.superseder_of(edge)) {
      plan.superseders.emplace_back(edge.cursor, *superseder);
    } else {
      plan.restored.push_back(edge.cursor);
    }
  }
  std::sort(plan.restored.begin(), plan.restored.end());
  std::vector<int64_t> changed(plan.restored);
  for (const auto& [edge, superseder] : plan.superseders) changed.push_back(edge);
  KORVANE_SQL_TRY(refuse_shared_cursors(conn, changed));
  return plan;
}

sql::SqlResult<bool> restore_edges(sql::Connection& conn, const EdgeRestoration& plan) {
  for (const auto& [edge, superseder] : plan.superseders) {
    KORVANE_SQL_TRY(
        conn.execute("UPDATE canonical_edges SET superseded_at = ?1 WHERE write_cursor = ?2", superseder, edge));
  }
  const int64_t now = epoch_seconds_now();
  std::optional<int64_t> first_queued;
  for (int64_t cursor : plan.restored) {
    auto queued = make_edge_current(conn, cursor, now);
    if (!queued) return std::unexpected(queued.error());
    if (*queued && !first_queued) first_queued = cursor;
  }
  if (!first_queued) return false;
  KORVANE_SQL_TRY(hold_projection_cursor_below(conn, static_cast<uint64_t>(*first_queued)));
  return true;
}

}  // namespace korvane
