/*
 * Commits one batch of prepared writes in a single immediate transaction. Each item is checked
 * against its declared class and stored as a node, edge, operational record or collection
 * declaration, under a cursor derived from the base and the item's position. Superseding by
 * logical id marks older current rows with the new cursor. Node rows' full-text attribute rows and
 * vector liveness are settled once after all items, so the batch's full-text data is not split.
 * The batch time is then recorded, dangling edge endpoints are counted, operational mutations are
 * trimmed to the cap, and the projection cursor is advanced; any failure returns early and the
 * transaction rolls back.
 */
#include "engine/write/batch_commit.h"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <unordered_map>

#include "engine/projection/node_projection.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/row_owned_projection.h"
#include "engine/projection/vector_table.h"
#include "engine/store/batch_times.h"
#include "engine/store/row_cursor.h"

namespace korvane {

namespace {

using sql::SqlResult;

// A cursor above the largest signed 64-bit value cannot be stored.
SqlResult<int64_t> bindable(uint64_t cursor) {
  // Cursors are stored as signed 64-bit values. A value such as 2^63 would turn negative if cast,
  // so it fails with SQLITE_RANGE instead.
  if (cursor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return sql::sql_failure(SQLITE_RANGE, "write cursor exceeds the signed 64-bit range");
  }
  return static_cast<int64_t>(cursor);
}

// The canonical rows that hold the cursor of the row `r`.
#define KORVANE_CURSOR_HOLDERS                                                                        \
  "(SELECT COUNT(*) FROM canonical_nodes h WHERE h.write_cursor = r.write_cursor) + (SELECT COUNT(*) " \
  "FROM canonical_edges h WHERE h.write_cursor = r.write_cursor)"

// Collects the cursors a SELECT of current rows `r` of `table` returns (the cursor, the
// row's rowid, then KORVANE_CURSOR_HOLDERS): the derived rows of each are found by it, so
// one that is not an integer, or that another row holds too, fails the batch (row_cursor.h).
template <class... Args>
SqlResult<std::vector<int64_t>> current_cursors(sql::Connection& conn, std::string_view table, std::string_view query,
                                                const Args&... args) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_all(args...); !ok) return std::unexpected(ok.error());
  std::vector<int64_t> out;
  bool shared = false;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto cursor = row_cursor(*stmt, 0, {table});
    if (!cursor) return std::unexpected(cursor.error());
    out.push_back(*cursor);
    // Column 2 is the holder count, and above 1 means another canonical row carries the same
    // cursor. The scan still runs to the end, so every cursor is collected before the check.
    shared = shared || stmt->column_int64(2) > 1;
  }
  if (!shared) return out;
  // The cached statement is reset so it is not left mid-step while refuse_shared_cursors runs.
  if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error());
  // Only reached when some holder count exceeded one; its error fails the batch, otherwise the
  // collected cursors are returned.
  if (auto sole = refuse_shared_cursors(conn, out); !sole) return std::unexpected(sole.error());
  return out;
}

// Drops a statement's changed-row count and keeps only its error.
SqlResult<void> run(SqlResult<int64_t> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// What the superseded node rows of one batch still owe, settled at the end of the batch.
// A statement on a full-text or vector table writes out the pending full-text data of
// every table the transaction touched, so one such statement per superseded row would
// cut the batch's full-text rows into a segment each. `attribute_text_owners` are the
// rows whose attribute rows went, so their full-text attribute rows go too, in one
// statement (a row with no attribute rows has no full-text attribute rows either: both
// are written, and deleted, together); `superseded` are the rows whose vector row, if
// any, stops taking a search's candidate places.
struct SupersededRows {
  std::vector<int64_t> attribute_text_owners;
  std::vector<int64_t> superseded;
};

SqlResult<void> supersede_node(sql::Connection& conn, const std::string& logical_id, int64_t c,
                               SupersededRows& owed) {
  // Read before the UPDATE: once superseded_at is set, these rows no longer match superseded_at IS
  // NULL and could not be found.
  auto old = current_cursors(conn, "canonical_nodes",
                             "SELECT r.write_cursor, r.rowid, " KORVANE_CURSOR_HOLDERS
                             " FROM canonical_nodes r WHERE r.logical_id = ?1 AND r.superseded_at IS NULL",
                             logical_id);
  if (!old) return std::unexpected(old.error());
  // Every current row of the logical id takes this item's cursor c as its superseded_at.
  if (auto ok = run(conn.execute("UPDATE canonical_nodes SET superseded_at = ?1 WHERE logical_id = ?2 AND "
                                 "superseded_at IS NULL",
                                 c, logical_id));
      !ok) {
    return ok;
  }
  // The superseded row keeps its full-text rows, vector row and terminal marker; only
  // its attribute rows go, and its vector row stops taking a search's candidate places
  // (both at the end of the batch).
  for (int64_t o : *old) {
    auto deleted = conn.execute("DELETE FROM canonical_attributes WHERE write_cursor = ?1", o);
    if (!deleted) return std::unexpected(deleted.error());
    // Only rows that actually lost attribute rows owe a full-text delete. For example, two old
    // rows where only one had attributes give one owner but two superseded entries.
    if (*deleted > 0) owed.attribute_text_owners.push_back(o);
    owed.superseded.push_back(o);
  }
  return {};
}

SqlResult<void> settle_superseded_rows(sql::Connection& conn, const SupersededRows& owed) {
  // All owners go into one call, as the struct's comment requires.
  auto deleted = erase_facet_projections_of(conn, owed.attribute_text_owners, {RowOwnedFacet::AttributeText});
  if (!deleted) return std::unexpected(deleted.error());
  for (int64_t o : owed.superseded) {
    // Each superseded row's vector liveness is refreshed on its own, after every item of the batch
    // is stored.
    if (auto ok = refresh_vector_row_liveness(conn, o); !ok) return ok;
  }
  return {};
}

SqlResult<void> insert_node(sql::Connection& conn, const NodeWrite& node, int64_t c,
                            const ProjectionRegistry* registry, SupersededRows& owed) {
  // Superseding runs before the insert, so the new row is neither marked superseded nor collected
  // as an old row.
  if (node.logical_id) {
    if (auto ok = supersede_node(conn, *node.logical_id, c, owed); !ok) return ok;
  }
  if (auto ok = run(conn.execute(
          "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id, row_kind, state, reason, "
          "valid_from, valid_until) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          c, node.kind, node.body, node.source_id, node.logical_id, "leaf", initial_state_word(node.state),
          node.reason, node.valid_from, node.valid_until));
      !ok) {
    return ok;
  }
  // Projection runs in the same transaction right after the insert; the last flag is true only for
  // an InitialState::Active node.
  auto projected = project_canonical_node_row(conn, c, node.kind, node.body, "leaf", /*reproject_only=*/false,
                                              node.state == InitialState::Active, registry);
  if (!projected) return std::unexpected(projected.error());
  return {};
}

// A superseded edge loses its vector and never holds the projection cursor back.
SqlResult<void> clean_up_edge_vector(sql::Connection& conn, int64_t old_cursor) {
  // The vector row, its _korvane_vector_rows entry and then an up-to-date terminal row for the old
  // cursor are handled in that order; the first failure stops the rest.
  if (auto deleted = delete_vector_row(conn, old_cursor); !deleted) return std::unexpected(deleted.error());
  if (auto ok = run(conn.execute("DELETE FROM _korvane_vector_rows WHERE write_cursor = ?1", old_cursor)); !ok) {
    return ok;
  }
  return insert_terminal_row(conn, old_cursor, kTerminalUpToDate);
}

SqlResult<void> supersede_edges(sql::Connection& conn, const EdgeWrite& edge, int64_t c) {
  // Two separate supersessions run in turn: first by logical id, then by the (from, to, kind)
  // triple. A row already superseded by the first no longer matches superseded_at IS NULL in the
  // second, so its vector is cleaned up only once.
  if (edge.logical_id) {
    auto old = current_cursors(
        conn, "canonical_edges",
        "SELECT r.write_cursor, r.rowid, " KORVANE_CURSOR_HOLDERS
        " FROM canonical_edges r WHERE r.logical_id = ?1 AND r.superseded_at IS NULL",
        *edge.logical_id);
    if (!old) return std::unexpected(old.error());
    if (auto ok = run(conn.execute("UPDATE canonical_edges SET superseded_at = ?1 WHERE logical_id = ?2 AND "
                                   "superseded_at IS NULL",
                                   c, *edge.logical_id));
        !ok) {
      return ok;
    }
    for (int64_t o : *old) {
      if (auto ok = clean_up_edge_vector(conn, o); !ok) return ok;
    }
  }
  // Only an edge with a body supersedes others with the same endpoints and kind; a bodiless edge
  // leaves them current.
  if (edge.body) {
    auto old = current_cursors(conn, "canonical_edges",
                               "SELECT r.write_cursor, r.rowid, " KORVANE_CURSOR_HOLDERS
                               " FROM canonical_edges r WHERE r.from_id = ?1 AND r.to_id = ?2 AND r.kind = ?3 AND "
                               "r.superseded_at IS NULL",
                               edge.from, edge.to, edge.kind);
    if (!old) return std::unexpected(old.error());
    if (auto ok = run(conn.execute("UPDATE canonical_edges SET superseded_at = ?1 WHERE from_id = ?2 AND to_id = ?3 "
                                   "AND kind = ?4 AND superseded_at IS NULL",
                                   c, edge.from, edge.to, edge.kind));
        !ok) {
      return ok;
    }
    for (int64_t o : *old) {
      if (auto ok = clean_up_edge_vector(conn, o); !ok) return ok;
    }
  }
  return {};
}

#undef KORVANE_CURSOR_HOLDERS

SqlResult<void> insert_edge(sql::Connection& conn, const EdgeWrite& edge, int64_t c) {
  if (auto ok = supersede_edges(conn, edge, c); !ok) return ok;
  std::optional<int64_t> temporal_fallback;
  // Stored as 1 when set to true, and as NULL when false or absent.
  if (edge.temporal_fallback.value_or(false)) temporal_fallback = 1;
  auto stmt = conn.prepare_cached(
      "INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, source_id, logical_id, body, t_valid, "
      "t_invalid, confidence, extractor_model_id, temporal_fallback) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12)");
  if (!stmt) return std::unexpected(stmt.error());
  // bind_all covers ?1 to ?9; the three optional columns are then bound by index, as NULL when
  // absent.
  if (auto ok = stmt->bind_all(c, edge.kind, edge.from, edge.to, edge.source_id, edge.logical_id, edge.body,
                               edge.t_valid, edge.t_invalid);
      !ok) {
    return ok;
  }
  if (auto ok = edge.confidence ? stmt->bind_double(10, *edge.confidence) : stmt->bind_null(10); !ok) return ok;
  if (auto ok = stmt->bind_optional_text(11, edge.extractor_model_id); !ok) return ok;
  if (auto ok = stmt->bind_optional_int64(12, temporal_fallback); !ok) return ok;
  if (auto ok = run(stmt->execute()); !ok) return ok;

  // A bodiless edge has nothing to embed, so it is terminal at once.
  if (!edge.body) return insert_terminal_row(conn, c, kTerminalUpToDate);
  // The projection runtime embeds the edge and gives it its terminal row later.
  return project_edge_body(conn, c, edge.kind, *edge.body, epoch_seconds_now());
}

SqlResult<void> store_op_record(sql::Connection& conn, const OpStoreWrite& record, WriteItemClass cls, int64_t c) {
  // LatestState keeps one row per (collection, key), overwritten by the newest item. The only
  // other class class_matches lets through here, AppendOnlyLog, adds a new mutation row each time.
  if (cls == WriteItemClass::LatestState) {
    if (auto ok = run(conn.execute(
            "INSERT INTO operational_state(collection_name, record_key, payload_json, schema_id, write_cursor) "
            "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(collection_name, record_key) DO UPDATE SET payload_json = "
            "excluded.payload_json, schema_id = excluded.schema_id, write_cursor = excluded.write_cursor",
            record.collection, record.record_key, record.payload, record.schema_id, c));
        !ok) {
      return ok;
    }
  } else {
    if (auto ok = run(conn.execute(
            "INSERT INTO operational_mutations(collection_name, record_key, op_kind, payload_json, schema_id, "
            "write_cursor) VALUES(?1, ?2, 'append', ?3, ?4, ?5)",
            record.collection, record.record_key, record.payload, record.schema_id, c));
        !ok) {
      return ok;
    }
  }
  // Operational records have no projection work, so their cursor is marked up to date at once.
  return insert_terminal_row(conn, c, kTerminalUpToDate);
}

SqlResult<void> declare_collection(sql::Connection& conn, const AdminSchemaWrite& declaration, int64_t c) {
  // A redeclaration replaces only the schema and retention; kind, format_version and created_at
  // (written as 0) keep their first values.
  if (auto ok = run(conn.execute(
          "INSERT INTO operational_collections(name, kind, schema_json, retention_json, format_version, created_at) "
          "VALUES(?1, ?2, ?3, ?4, 1, 0) ON CONFLICT(name) DO UPDATE SET schema_json = excluded.schema_json, "
          "retention_json = excluded.retention_json",
          declaration.name, declaration.kind, declaration.schema_json, declaration.retention_json));
      !ok) {
    return ok;
  }
  return insert_terminal_row(conn, c, kTerminalUpToDate);
}

bool class_matches(const PreparedWrite& item, WriteItemClass cls) {
  // Indexes follow the order store_item relies on: node, edge, operational record, collection
  // declaration.
  switch (item.index()) {
    case 0: return cls == WriteItemClass::Node;
    case 1: return cls == WriteItemClass::Edge;
    case 2: return cls == WriteItemClass::AppendOnlyLog || cls == WriteItemClass::LatestState;
    case 3: return cls == WriteItemClass::AdminSchema;
  }
  return false;
}

SqlResult<void> store_item(sql::Connection& conn, const PreparedWrite& item, WriteItemClass cls, int64_t c,
                           const ProjectionRegistry* registry, SupersededRows& owed) {
  // A mismatch fails as SQLITE_MISUSE before anything is written for the item.
  if (!class_matches(item, cls)) return sql::sql_failure(SQLITE_MISUSE, "write item class does not match its kind");
  switch (item.index()) {
    case 0: return insert_node(conn, std::get<NodeWrite>(item), c, registry, owed);
    case 1: return insert_edge(conn, std::get<EdgeWrite>(item), c);
    case 2: return store_op_record(conn, std::get<OpStoreWrite>(item), cls, c);
    default: return declare_collection(conn, std::get<AdminSchemaWrite>(item), c);
  }
}

// Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Edge endpoints that name no current node; an edge superseded later in the same batch
// (by logical id) is not counted.
SqlResult<uint64_t> count_dangling_endpoints(sql::Connection& conn, const std::vector<PreparedWrite>& items) {
  // Maps each edge logical id to the index of its last edge in the batch; earlier edges with that
  // id were superseded by it.
  std::unordered_map<std::string, size_t> last_with_logical_id;
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto* edge = std::get_if<EdgeWrite>(&items[i]); edge && edge->logical_id) {
      last_with_logical_id[*edge->logical_id] = i;
    }
  }
  // Runs after all items are stored, so nodes written earlier in the same batch count as present.
  auto stmt = conn.prepare("SELECT 1 FROM canonical_nodes WHERE logical_id = ?1 AND superseded_at IS NULL LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  uint64_t dangling = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto* edge = std::get_if<EdgeWrite>(&items[i]);
    if (!edge) continue;
    // For example, edges at indexes 0 and 3 with one logical id: only index 3 is checked.
    if (edge->logical_id && last_with_logical_id[*edge->logical_id] != i) continue;
    for (const std::string* endpoint : {&edge->from, &edge->to}) {
      if (auto ok = stmt->bind_text(1, *endpoint); !ok) return std::unexpected(ok.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      // Endpoints are counted separately, so one edge can add 2.
      if (!*row) dangling = saturating_add(dangling, 1);
      // Reset after each step so the next bind and step start fresh.
      if (auto ok = stmt->reset(); !ok) return std::unexpected(ok.error());
    }
  }
  return dangling;
}

// Keeps the non-exempt operational mutations at `cap`, in steps of more than cap/20.
SqlResult<void> trim_mutations(sql::Connection& conn, uint64_t cap) {
  // A cap of 0 turns trimming off.
  if (cap == 0) return {};
  // The high-water mark is cap plus a twentieth of it, at least 1: cap 100 gives 105 and cap 10
  // gives 11. Trimming starts only above this mark and cuts back to cap, so each trim removes more
  // than cap/20 rows.
  const uint64_t high_water = saturating_add(cap, std::max<uint64_t>(cap, 20) / 20);
  const std::string exempt = kCapExemptCollections;
  auto count = conn.query_int64("SELECT COUNT(*) FROM operational_mutations WHERE collection_name NOT IN (" + exempt +
                                ")");
  if (!count) return std::unexpected(count.error());
  // A NULL or negative count is taken as 0.
  const uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(count->value_or(0), 0));
  if (rows <= high_water) return {};
  const uint64_t excess = rows - cap;
  // Deletes the lowest ids first; exempt collections are neither counted nor deleted.
  auto stmt = conn.prepare("DELETE FROM operational_mutations WHERE id IN (SELECT id FROM operational_mutations WHERE "
                           "collection_name NOT IN (" + exempt + ") ORDER BY id LIMIT ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  // excess is clamped so it fits the signed LIMIT parameter.
  if (auto ok = stmt->bind_int64(1, static_cast<int64_t>(std::min<uint64_t>(excess, INT64_MAX))); !ok) return ok;
  return run(stmt->execute());
}

SqlResult<uint64_t> store_batch(sql::Connection& conn, const std::vector<PreparedWrite>& items,
                                const std::vector<WriteItemClass>& classes, uint64_t base, uint64_t cap,
                                const ProjectionRegistry* registry) {
  // Requires exactly one class per item, paired by position.
  if (classes.size() != items.size()) return sql::sql_failure(SQLITE_MISUSE, "one class per write item is required");
  SupersededRows owed;
  for (size_t i = 0; i < items.size(); ++i) {
    // A cursor outside the signed range fails the batch before its item is stored.
    auto c = bindable(item_cursor(base, i));
    if (!c) return std::unexpected(c.error());
    if (auto ok = store_item(conn, items[i], classes[i], *c, registry, owed); !ok) return std::unexpected(ok.error());
  }
  // Runs only after every item is stored, so one full-text statement serves the whole batch.
  if (auto ok = settle_superseded_rows(conn, owed); !ok) return std::unexpected(ok.error());
  // An empty batch records no batch time, but it is still trimmed and the projection cursor still
  // advances.
  if (!items.empty()) {
    auto first = bindable(item_cursor(base, 0));
    auto last = bindable(item_cursor(base, items.size() - 1));
    // Reports the first cursor's error when both fail.
    if (!first || !last) return std::unexpected(first ? last.error() : first.error());
    if (auto ok = record_batch_time(conn, *first, *last, epoch_seconds_now()); !ok) return std::unexpected(ok.error());
  }
  auto dangling = count_dangling_endpoints(conn, items);
  if (!dangling) return dangling;
  if (auto ok = trim_mutations(conn, cap); !ok) return std::unexpected(ok.error());
  // Advanced last, after every row and terminal marker of the batch is written.
  if (auto advanced = advance_projection_cursor(conn); !advanced) return std::unexpected(advanced.error());
  return dangling;
}

}  // namespace

sql::SqlResult<uint64_t> commit_batch(sql::Connection& writer, const std::vector<PreparedWrite>& items,
                                      const std::vector<WriteItemClass>& classes, uint64_t base, uint64_t cap,
                                      const ProjectionRegistry* registry) {
  // BEGIN IMMEDIATE takes SQLite's write lock at the start, so a database held by another writer
  // fails here before any statement runs.
  auto tx = sql::Transaction::begin(writer, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  auto dangling = store_batch(writer, items, classes, base, cap, registry);
  if (!dangling) return dangling;  // the transaction rolls back as it goes
  // A failed commit returns its error instead of the dangling count.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return dangling;
}

}  // namespace korvane
