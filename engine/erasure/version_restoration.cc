#include "engine/erasure/version_restoration.h"

#include <optional>
#include <string>

#include "engine/erasure/erasure_cursors.h"
#include "engine/projection/attribute_projection.h"
#include "engine/projection/node_projection.h"
#include "engine/projection/row_owned_projection.h"
#include "engine/projection/vector_table.h"

namespace korvane {

namespace {

struct StoredVersion {
  int64_t cursor = 0;
  std::string kind;
  std::string body;
  std::string row_kind;
  bool active = false;
};

sql::SqlResult<StoredVersion> read_version(sql::Connection& conn, int64_t cursor) {
  auto stmt = conn.prepare_cached("SELECT kind, body, row_kind, state FROM canonical_nodes WHERE write_cursor = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_int64(1, cursor); !ok) return std::unexpected(ok.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return sql::sql_failure(sql::SqliteError::kNotSqlite, "no node row at write cursor " + std::to_string(cursor));
  }
  StoredVersion version;
  version.cursor = cursor;
  version.kind = stmt->column_text(0);
  version.body = stmt->column_optional_text(1).value_or("");
  version.row_kind = stmt->column_optional_text(2).value_or("leaf");
  version.active = stmt->column_optional_text(3) == std::optional<std::string>("active");
  return version;
}

// Current again, with its full-text and attribute rows written afresh (those of the
// cursor were deleted before); its vector row and terminal row stay as they are.
sql::SqlResult<void> make_current(sql::Connection& conn, const StoredVersion& version) {
  if (auto ok = conn.execute("UPDATE canonical_nodes SET superseded_at = NULL WHERE write_cursor = ?1", version.cursor);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto projected = project_canonical_node_row(conn, version.cursor, version.kind, version.body, version.row_kind,
                                              /*reproject_only=*/true, version.active);
  if (!projected) return std::unexpected(projected.error());
  if (!version.active) return {};
  if (auto ok = project_node_attributes(conn, version.cursor, version.body); !ok) return ok;
  return refresh_vector_attr_values_for_row(conn, version.cursor, version.body);
}

}  // namespace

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
