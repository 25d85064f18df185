#include "engine/erasure/version_restoration.h"

#include <optional>
#include <string>

#include "engine/erasure/erasure_cursors.h"
#include "engine/projection/attribute_projection.h"
#include "engine/projection/node_projection.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/row_owned_projection.h"
#include "engine/projection/vector_table.h"

namespace korvane {

namespace {

sql::SqlResult<CanonicalNodeRow> read_version(sql::Connection& conn, int64_t cursor) {
  auto stmt = conn.prepare_cached("SELECT kind, body, row_kind, state FROM canonical_nodes WHERE write_cursor = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_int64(1, cursor); !ok) return std::unexpected(ok.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return sql::sql_failure(sql::SqliteError::kNotSqlite, "no node row at write cursor " + std::to_string(cursor));
  }
  CanonicalNodeRow version;
  version.write_cursor = cursor;
  version.kind = stmt->column_text(0);
  version.body = stmt->column_optional_text(1).value_or("");
  version.row_kind = stmt->column_optional_text(2).value_or("leaf");
  version.active = stmt->column_optional_text(3) == std::optional<std::string>("active");
  return version;
}

// Current again, with its full-text and attribute rows written afresh (those of the
// cursor were deleted before); its vector row and terminal row stay as they are.
sql::SqlResult<void> make_current(sql::Connection& conn, const CanonicalNodeRow& version) {
  if (auto ok =
          conn.execute("UPDATE canonical_nodes SET superseded_at = NULL WHERE write_cursor = ?1", version.write_cursor);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto projected = project_canonical_node_row(conn, version.write_cursor, version.kind, version.body, version.row_kind,
                                              /*reproject_only=*/true, version.active);
  if (!projected) return std::unexpected(projected.error());
  if (!version.active) return {};
  if (auto ok = project_node_attributes(conn, version.write_cursor, version.body); !ok) return ok;
  return refresh_vector_attr_values_for_row(conn, version.write_cursor, version.body);
}

// Current again; its full-text row is written afresh and, with a body, it is pending
// embedding once more (no terminal row, the vector kind enrolled as a write enrols it).
sql::SqlResult<bool> make_edge_current(sql::Connection& conn, int64_t cursor) {
  if (auto ok = conn.execute("UPDATE canonical_edges SET superseded_at = NULL WHERE write_cursor = ?1", cursor); !ok) {
    return std::unexpected(ok.error());
  }
  auto stmt = conn.prepare_cached("SELECT body, kind FROM canonical_edges WHERE write_cursor = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_int64(1, cursor); !ok) return std::unexpected(ok.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return sql::sql_failure(sql::SqliteError::kNotSqlite, "no edge row at write cursor " + std::to_string(cursor));
  const std::optional<std::string> body = stmt->column_optional_text(0);
  const std::string kind = stmt->column_text(1);
  if (auto ok = stmt->reset(); !ok) return std::unexpected(ok.error());
  if (!body) return false;  // a bodiless edge keeps its terminal row: nothing is embedded
  if (auto ok = project_edge_body(conn, cursor, kind, *body, 0); !ok) return std::unexpected(ok.error());
  if (auto ok = hold_projection_cursor_below(conn, static_cast<uint64_t>(cursor)); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace

sql::SqlResult<std::vector<int64_t>> edges_superseded_only_by_source(sql::Connection& conn,
                                                                     std::string_view source_id) {
  // The source's edges through the source index; only a source with edges pays for the
  // look at every superseded edge.
  auto any = conn.query_int64("SELECT 1 FROM canonical_edges WHERE source_id = ?1 LIMIT 1", source_id);
  if (!any) return std::unexpected(any.error());
  if (!any->has_value()) return std::vector<int64_t>{};
  // A later edge supersedes an earlier one by logical id, or, when it has a body, by the
  // same endpoints and kind: an edge is current after the erasure exactly when no
  // surviving later edge matches it.
  return select_cursors(
      conn,
      "SELECT x.write_cursor FROM canonical_edges x WHERE x.source_id IS NOT ?1 AND x.superseded_at IN (SELECT "
      "write_cursor FROM canonical_edges WHERE source_id = ?1) AND NOT EXISTS (SELECT 1 FROM canonical_edges y "
      "WHERE y.source_id IS NOT ?1 AND y.write_cursor > x.write_cursor AND (y.logical_id = x.logical_id OR "
      "(y.body IS NOT NULL AND y.from_id = x.from_id AND y.to_id = x.to_id AND y.kind = x.kind))) "
      "ORDER BY x.write_cursor",
      source_id);
}

sql::SqlResult<bool> restore_edges(sql::Connection& conn, const std::vector<int64_t>& cursors) {
  // Whatever the superseded edge still had is replaced by what a write makes.
  auto cleared = erase_facet_projections_of(
      conn, cursors, {RowOwnedFacet::EdgeText, RowOwnedFacet::Vector});
  if (!cleared) return std::unexpected(cleared.error());
  bool queued = false;
  for (int64_t cursor : cursors) {
    auto made = make_edge_current(conn, cursor);
    if (!made) return std::unexpected(made.error());
    if (!*made) continue;
    queued = true;
    if (auto ok = conn.execute("DELETE FROM _korvane_projection_terminal WHERE write_cursor = ?1", cursor); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return queued;
}

sql::SqlResult<std::vector<int64_t>> newest_versions_outside_source(sql::Connection& conn,
                                                                    std::string_view source_id) {
  // Through the source index; only a source with current logical ids pays for the scan.
  auto any = conn.query_int64(
      "SELECT 1 FROM canonical_nodes WHERE source_id = ?1 AND superseded_at IS NULL AND logical_id IS NOT NULL LIMIT 1",
      source_id);
  if (!any) return std::unexpected(any.error());
  if (!any->has_value()) return std::vector<int64_t>{};
  return select_cursors(
      conn,
      "SELECT MAX(write_cursor) FROM canonical_nodes WHERE source_id <> ?1 AND logical_id IN (SELECT logical_id FROM "
      "canonical_nodes WHERE source_id = ?1 AND superseded_at IS NULL AND logical_id IS NOT NULL) GROUP BY logical_id",
      source_id);
}

sql::SqlResult<void> restore_versions(sql::Connection& conn, const std::vector<int64_t>& cursors) {
  auto cleared = erase_facet_projections_of(
      conn, cursors, {RowOwnedFacet::NodeText, RowOwnedFacet::Attribute, RowOwnedFacet::AttributeText});
  if (!cleared) return std::unexpected(cleared.error());
  for (int64_t cursor : cursors) {
    auto version = read_version(conn, cursor);
    if (!version) return std::unexpected(version.error());
    if (auto ok = make_current(conn, *version); !ok) return ok;
  }
  return {};
}

}  // namespace korvane
