/*
 * Keeps the _korvane_vector_kinds enrolment table in step with the projection registry. When the
 * registry declares a searchable projection with a vector sub-target, every eligible node kind
 * that has a source type is enrolled. Rows that were marked up_to_date without ever getting a
 * vector are then put back in the queue: their terminal rows are deleted and the projection cursor
 * is held below the first of them. The enqueue step runs inside the caller's transaction, while
 * the boot and enrol wrappers open an immediate transaction of their own. At boot, when the
 * registry governs an inert dense arm, node-kind enrolments are removed instead.
 */
#include "engine/projection/vector_enrolment.h"

#include <array>
#include <utility>

#include "engine/projection/projection_configuration.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/projection_registry.h"
#include "engine/store/storage_failure.h"

namespace korvane {

namespace {

// resolve_source_type searches this table linearly and the first matching word wins. An entry here
// is also what lets enqueue_declared_vector_backfill enrol a kind, because kinds without an entry
// are skipped.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSourceTypes = {{
    {"email", "email"},
    {"article", "article"},
    {"paper", "paper"},
    {"meeting", "meeting"},
    {"note", "note"},
    {"todo", "todo"},
    {"doc", "article"},
    {"edge_fact", "edge_fact"},
}};

}  // namespace

sql::SqlResult<bool> kind_is_vector_indexed(sql::Connection& conn, std::string_view kind) {
  // The query returns an empty optional when no row matches, and that becomes false.
  auto found = conn.query_int64("SELECT 1 FROM _korvane_vector_kinds WHERE kind = ?1", kind);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

Result<std::string> resolve_source_type(std::string_view kind) {
  for (const auto& [word, source_type] : kSourceTypes) {
    if (word == kind) return std::string(source_type);
  }
  // Callers such as enqueue_declared_vector_backfill treat this failure as "skip the kind" rather
  // than as an error.
  return fail(ErrorCode::StorageError);
}

sql::SqlResult<std::vector<std::string>> vector_eligible_node_kinds(sql::Connection& conn) {
  // The kinds in order, each found by one step of the kind index past the last one (a
  // few lookups per kind, however many nodes each has), kept when a node of the kind is
  // a leaf or coverage row (nodes written by this engine always are: the first one found
  // answers).
  return conn.query_texts(
      "WITH RECURSIVE kinds(kind) AS (SELECT MIN(kind) FROM canonical_nodes UNION ALL SELECT (SELECT MIN(kind) FROM "
      "canonical_nodes WHERE kind > kinds.kind) FROM kinds WHERE kinds.kind IS NOT NULL) SELECT kind FROM kinds WHERE "
      "kind IS NOT NULL AND EXISTS (SELECT 1 FROM canonical_nodes n WHERE n.kind = kinds.kind AND n.row_kind IN "
      "('leaf', 'coverage')) ORDER BY kind");
}

sql::SqlResult<bool> registry_declares_vector_rows(sql::Connection& conn) {
  // Checking sqlite_master first means a database without the registry table answers false instead
  // of failing on a missing table.
  auto exists = conn.query_int64(
      "SELECT EXISTS( SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_korvane_projection_registry' )");
  if (!exists) return std::unexpected(exists.error());
  if (exists->value_or(0) == 0) return false;
  auto declared = conn.query_int64("SELECT EXISTS(SELECT 1 FROM _korvane_projection_registry WHERE vector_declared = 1)");
  if (!declared) return std::unexpected(declared.error());
  return declared->value_or(0) != 0;
}

sql::SqlResult<bool> vector_projection_declared(sql::Connection& conn) {
  auto declared = registry_declares_vector_rows(conn);
  // Both a failure and false are passed straight back. The full registry is loaded only after this
  // cheap SQL check has passed.
  if (!declared || !*declared) return declared;
  auto registry = load_projection_registry(conn);
  if (!registry) return std::unexpected(registry.error());
  for (const auto& [name, stored] : *registry) {
    // The vector flag alone is not enough; it must sit on a projection that also has the
    // Searchable role.
    if (stored.has_role(ProjectionRole::Searchable) && stored.vector_declared) return true;
  }
  return false;
}

sql::SqlResult<bool> reenqueue_stranded_vector_rows(sql::Connection& conn) {
  // The minimum is read before the delete below, because once the terminal rows are gone this join
  // would find nothing. An empty result ends the call without any write.
  auto minimum = conn.query_int64(
      "SELECT MIN(n.write_cursor) FROM canonical_nodes n JOIN _korvane_vector_kinds k ON k.kind = n.kind "
      "JOIN _korvane_projection_terminal t ON t.write_cursor = n.write_cursor "
      "LEFT JOIN _korvane_vector_rows v ON v.write_cursor = n.write_cursor "
      "WHERE n.row_kind IN ('leaf', 'coverage') AND t.state = 'up_to_date' AND v.write_cursor IS NULL");
  if (!minimum) return std::unexpected(minimum.error());
  if (!minimum->has_value()) return false;
  // The subquery repeats the selection above; deleting a row's terminal entry makes that row
  // pending again.
  auto unstranded = conn.execute(
      "DELETE FROM _korvane_projection_terminal WHERE write_cursor IN ( SELECT n.write_cursor FROM canonical_nodes n "
      "JOIN _korvane_vector_kinds k ON k.kind = n.kind JOIN _korvane_projection_terminal t ON t.write_cursor = "
      "n.write_cursor LEFT JOIN _korvane_vector_rows v ON v.write_cursor = n.write_cursor WHERE n.row_kind IN "
      "('leaf', 'coverage') AND t.state = 'up_to_date' AND v.write_cursor IS NULL )");
  if (!unstranded) return std::unexpected(unstranded.error());
  // With stranded cursors 40 and 57, for example, the cursor is held below 40 so the projector
  // revisits both.
  if (auto held = hold_projection_cursor_below(conn, static_cast<uint64_t>(**minimum)); !held) {
    return std::unexpected(held.error());
  }
  return true;
}

sql::SqlResult<bool> enqueue_declared_vector_backfill(sql::Connection& conn) {
  auto declared = vector_projection_declared(conn);
  if (!declared) return std::unexpected(declared.error());
  if (!*declared) return false;
  auto kinds = vector_eligible_node_kinds(conn);
  if (!kinds) return std::unexpected(kinds.error());
  for (const std::string& kind : *kinds) {
    // A kind without a source type is skipped so that it cannot fail the whole backfill.
    if (!resolve_source_type(kind)) continue;
    // INSERT OR IGNORE makes a re-run harmless. A kind that is already enrolled keeps its existing
    // profile.
    auto enrolled = conn.execute(
        "INSERT OR IGNORE INTO _korvane_vector_kinds(kind, profile, created_at) VALUES(?1, ?2, 0)", kind, "default");
    if (!enrolled) return std::unexpected(enrolled.error());
  }
  // This runs even when no kind was newly enrolled, so stranded rows of kinds enrolled earlier are
  // still re-enqueued.
  return reenqueue_stranded_vector_rows(conn);
}

sql::SqlResult<bool> boot_graft_declared_vector_backfill(sql::Connection& conn) {
  // Checking before the transaction means the case where nothing is declared takes no write lock.
  auto declared = vector_projection_declared(conn);
  if (!declared) return std::unexpected(declared.error());
  if (!*declared) return false;
  // BEGIN IMMEDIATE takes the write lock at the start, so the enrolment and the re-enqueue see one
  // state of the tables.
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  auto queued = enqueue_declared_vector_backfill(conn);
  if (!queued) return queued;  // the transaction rolls back
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return *queued;
}

sql::SqlResult<void> unenrol_registry_vector_node_kinds(sql::Connection& conn) {
  // Only "edge_fact" survives. The vector rows themselves are not touched.
  auto done = conn.execute("DELETE FROM _korvane_vector_kinds WHERE kind <> 'edge_fact'");
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {

// Uses the same insert as enqueue_declared_vector_backfill: profile "default" and created_at 0.
sql::SqlResult<void> enrol_kind(sql::Connection& conn, std::string_view kind) {
  auto ok = conn.execute("INSERT OR IGNORE INTO _korvane_vector_kinds(kind, profile, created_at) VALUES(?1, ?2, 0)",
                         kind, "default");
  if (!ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

// Any failure returns through fail_storage before the commit, so no enrolment from this call is
// kept, as in boot_graft_declared_vector_backfill.
Result<bool> enrol_and_unstrand(sql::Connection& conn, const std::vector<std::string>& kinds) {
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail_storage(tx.error(), conn);
  for (const std::string& kind : kinds) {
    if (auto enrolled = enrol_kind(conn, kind); !enrolled) return fail_storage(enrolled.error(), conn);
  }
  // Re-enqueuing covers every enrolled kind, not only those in `kinds`.
  auto stranded = reenqueue_stranded_vector_rows(conn);
  if (!stranded) return fail_storage(stranded.error(), conn);
  if (auto committed = tx->commit(); !committed) return fail_storage(committed.error(), conn);
  return *stranded;
}

sql::SqlResult<bool> reconcile_inert_vector_enrolments_on_boot(sql::Connection& conn) {
  auto inert = registry_governs_an_inert_dense_arm(conn);
  // A failure, or a registry that is not inert, is returned as is.
  if (!inert || !*inert) return inert;
  // Checking first lets the case with nothing to remove answer false without a write. This
  // function opens no transaction of its own.
  auto node_kinds = conn.query_int64("SELECT EXISTS(SELECT 1 FROM _korvane_vector_kinds WHERE kind <> 'edge_fact')");
  if (!node_kinds) return std::unexpected(node_kinds.error());
  if (node_kinds->value_or(0) == 0) return false;
  if (auto ok = unenrol_registry_vector_node_kinds(conn); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace korvane
