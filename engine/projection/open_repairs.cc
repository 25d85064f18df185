/*
 * Runs the one-shot repairs at open and answers whether each is done, by reading its marker in
 * _korvane_open_state. Each repair opens an immediate transaction, does its work, sets its marker
 * and commits. An error returned before the commit skips both the commit and the marker. The
 * tokenizer repair empties the node full-text tables and reprojects every canonical node row as it
 * streams them. The edge prune collects orphan vector rowids first and deletes them once the read
 * is done. The live-flag repair hands its work to rederive_vector_live_flags.
 */
#include "engine/projection/open_repairs.h"

#include <cstdint>
#include <string>
#include <vector>

#include "engine/projection/node_projection.h"
#include "engine/projection/row_owned_projection.h"
#include "engine/projection/vector_table.h"

namespace korvane {

namespace {

sql::SqlResult<bool> marker_is_set(sql::Connection& conn, std::string_view key) {
  auto value = conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1", key);
  if (!value) {
    // A missing open-state table counts as done, so a file without that table runs none of these
    // repairs. The table is recognised by the error's message text. Any other read error is passed
    // on.
    if (value.error().message.find("no such table") != std::string::npos) return true;
    return std::unexpected(value.error());
  }
  // No row, a NULL value, or any value other than exactly "1" (such as "true") counts as not done.
  return *value == std::optional<std::string>("1");
}

sql::SqlResult<void> set_marker(sql::Connection& conn, std::string_view key) {
  // An upsert, so setting a marker twice still leaves one row holding "1".
  auto done = conn.execute(
      "INSERT INTO _korvane_open_state(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      key, "1");
  if (!done) return std::unexpected(done.error());
  return {};
}

// Calls `each` with every canonical node row in write-cursor order, as it is read. A row
// with a NULL kind, body or row kind stops the walk with an error.
template <class Each>
sql::SqlResult<void> for_each_canonical_node_row(sql::Connection& conn, Each each) {
  auto stmt = conn.prepare(
      "SELECT write_cursor, kind, body, row_kind, state, superseded_at FROM canonical_nodes ORDER BY write_cursor");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return {};
    // Columns 1 to 3 are kind, body and row_kind and must be present. A NULL state or
    // superseded_at is allowed and only bears on the active flag.
    for (int column : {1, 2, 3}) {
      if (stmt->column_is_null(column)) {
        return sql::sql_failure(sql::SqliteError::kNotSqlite,
                                "canonical node row " + std::to_string(stmt->column_int64(0)) + " holds a NULL in column " +
                                    std::to_string(column));
      }
    }
    CanonicalNodeRow row;
    row.write_cursor = stmt->column_int64(0);
    row.kind = stmt->column_text(1);
    row.body = stmt->column_text(2);
    row.row_kind = stmt->column_text(3);
    // Active means the state is exactly "active" and superseded_at is NULL. A NULL state therefore
    // counts as inactive.
    row.active = stmt->column_optional_text(4) == std::optional<std::string>("active") && stmt->column_is_null(5);
    // An error from `each` ends the walk and is returned unchanged.
    if (auto done = each(row); !done) return done;
  }
}

}  // namespace

sql::SqlResult<bool> search_index_tokenizer_reproject_complete(sql::Connection& conn) {
  return marker_is_set(conn, kTokenizerReprojectMarker);
}

sql::SqlResult<bool> edge_vector_prune_complete(sql::Connection& conn) {
  return marker_is_set(conn, kEdgeVectorPruneMarker);
}

sql::SqlResult<bool> vector_live_flags_derived(sql::Connection& conn) {
  return marker_is_set(conn, kVectorLiveFlagsMarker);
}

sql::SqlResult<void> reproject_search_index_after_tokenizer_upgrade(sql::Connection& conn) {
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  for (const RowOwnedProjection& entry : row_owned_projections()) {
    // Only the node-text facet's tables are emptied; the tables of the other row-owned facets are
    // kept.
    if (entry.facet != RowOwnedFacet::NodeText) continue;
    if (auto done = conn.execute_batch("DELETE FROM " + std::string(entry.table)); !done) return done;
  }
  // Each row is projected as it is read (into the full-text tables, not the one read), so
  // the memory held does not grow with the file.
  auto projected = for_each_canonical_node_row(conn, [&conn](const CanonicalNodeRow& row) -> sql::SqlResult<void> {
    // With reproject_only the call writes only the full-text rows, so no registry is passed. Its
    // owes-a-vector result is dropped.
    auto done = project_canonical_node_row(conn, row.write_cursor, row.kind, row.body, row.row_kind,
                                           /*reproject_only=*/true, row.active);
    if (!done) return std::unexpected(done.error());
    return {};
  });
  if (!projected) return projected;
  // The marker is written in the same transaction, so the work and the marker commit together.
  if (auto marked = set_marker(conn, kTokenizerReprojectMarker); !marked) return marked;
  return tx->commit();
}

sql::SqlResult<void> prune_orphaned_edge_vectors(sql::Connection& conn) {
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  // Only the orphans are held: for a file of many vectors and few dropped edges, a few.
  std::vector<int64_t> orphans;
  {
    // The rowids are collected, and the statement's scope ends, before any delete runs. This keeps
    // deletes off the table while it is still being stepped.
    auto stmt = conn.prepare(
        "SELECT rowid FROM vector_default WHERE rowid NOT IN (SELECT write_cursor FROM _korvane_vector_rows)");
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(has_row.error());
      if (!*has_row) break;
      orphans.push_back(stmt->column_int64(0));
    }
  }
  const RowOwnedProjection* vector_entry = nullptr;
  for (const RowOwnedProjection& entry : row_owned_projections()) {
    // Each orphan is deleted through the last registered entry whose table is kVectorTable.
    if (entry.table == kVectorTable) vector_entry = &entry;
  }
  for (int64_t rowid : orphans) {
    if (auto deleted = delete_row_owned_projection(conn, *vector_entry, rowid); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  if (auto marked = set_marker(conn, kEdgeVectorPruneMarker); !marked) return marked;
  return tx->commit();
}

sql::SqlResult<void> derive_vector_live_flags(sql::Connection& conn) {
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  // A failed rewrite returns before the marker is written, so the marker is never set without the
  // rewrite.
  if (auto rewritten = rederive_vector_live_flags(conn); !rewritten) return std::unexpected(rewritten.error());
  if (auto marked = set_marker(conn, kVectorLiveFlagsMarker); !marked) return marked;
  return tx->commit();
}

}  // namespace korvane
