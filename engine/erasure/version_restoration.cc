#include "engine/erasure/version_restoration.h"

#include <optional>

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

// The newest version of the id, when it has no current one.
sql::SqlResult<std::optional<StoredVersion>> newest_version_without_current(sql::Connection& conn,
                                                                           const std::string& logical_id) {
  auto stmt = conn.prepare_cached(
      "SELECT write_cursor, kind, body, row_kind, state FROM canonical_nodes WHERE logical_id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM canonical_nodes WHERE logical_id = ?1 AND superseded_at IS NULL) "
      "ORDER BY write_cursor DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, logical_id); !ok) return std::unexpected(ok.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  StoredVersion version;
  version.cursor = stmt->column_int64(0);
  version.kind = stmt->column_text(1);
  version.body = stmt->column_optional_text(2).value_or("");
  version.row_kind = stmt->column_optional_text(3).value_or("leaf");
  version.active = stmt->column_optional_text(4) == std::optional<std::string>("active");
  return version;
}

// Its full-text and attribute rows are written afresh; its vector row and terminal row
// stay as they are.
sql::SqlResult<void> make_current(sql::Connection& conn, const StoredVersion& version) {
  if (auto ok = conn.execute("UPDATE canonical_nodes SET superseded_at = NULL WHERE write_cursor = ?1", version.cursor);
      !ok) {
    return std::unexpected(ok.error());
  }
  for (const RowOwnedProjection& entry : row_owned_projections()) {
    if (entry.facet != RowOwnedFacet::NodeText && entry.facet != RowOwnedFacet::Attribute &&
        entry.facet != RowOwnedFacet::AttributeText) {
      continue;
    }
    if (auto deleted = delete_row_owned_projection(conn, entry, version.cursor); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  auto projected = project_canonical_node_row(conn, version.cursor, version.kind, version.body, version.row_kind,
                                              /*reproject_only=*/true, version.active);
  if (!projected) return std::unexpected(projected.error());
  if (!version.active) return {};
  if (auto ok = project_node_attributes(conn, version.cursor, version.body); !ok) return ok;
  return refresh_vector_attr_values_for_row(conn, version.cursor, version.body);
}

}  // namespace

sql::SqlResult<std::vector<std::string>> logical_ids_current_in_source(sql::Connection& conn,
                                                                        std::string_view source_id) {
  auto stmt = conn.prepare_cached(
      "SELECT DISTINCT logical_id FROM canonical_nodes WHERE source_id = ?1 AND superseded_at IS NULL AND "
      "logical_id IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, source_id); !ok) return std::unexpected(ok.error());
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

sql::SqlResult<uint64_t> restore_newest_surviving_versions(sql::Connection& conn,
                                                          const std::vector<std::string>& logical_ids) {
  uint64_t restored = 0;
  for (const std::string& logical_id : logical_ids) {
    auto version = newest_version_without_current(conn, logical_id);
    if (!version) return std::unexpected(version.error());
    if (!*version) continue;
    if (auto ok = make_current(conn, **version); !ok) return std::unexpected(ok.error());
    ++restored;
  }
  return restored;
}

}  // namespace korvane
