// Erasure by source: every node and edge row carrying one source id goes, with every row
// derived from it, in one transaction with a durable audit record; a logical id whose
// current version went falls back to its newest version from another source, an edge
// that only an erased edge superseded is current again; then the erasure is completed
// at rest.
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/store/deferred_transaction.h"
#include "engine/engine.h"
#include "engine/erasure/erased_stable_ids.h"
#include "engine/erasure/erasure_obligations.h"
#include "engine/erasure/erasure_cursors.h"
#include "engine/erasure/fulltext_erasure.h"
#include "engine/erasure/interruptible_erasure.h"
#include "engine/erasure/version_restoration.h"
#include "engine/telemetry/telemetry_files.h"
#include "engine/write/source_id.h"

namespace korvane {

namespace {

constexpr std::string_view kVerb = "erase_source";

int64_t epoch_seconds_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

std::string audit_payload(const ExciseReport& report, int64_t excised_at) {
  nlohmann::json payload = nlohmann::json::object();
  payload["edges_excised"] = report.edges_excised;
  payload["excised_at"] = excised_at;
  payload["nodes_excised"] = report.nodes_excised;
  payload["projections_invalidated"] = report.projections_invalidated;
  payload["source_id"] = report.source_ref;
  return payload.dump();
}

struct Excision {
  ExciseReport report;
  uint64_t cursor = 0;
  bool edges_queued = false;  // restored edges wait for their vectors
};

TxResult<Excision> excise(sql::Connection& conn, const std::string& source_id, uint64_t last_cursor) {
  Excision out;
  out.report.source_ref = source_id;
  auto nodes = select_cursors(conn, "SELECT write_cursor, rowid FROM canonical_nodes WHERE source_id = ?1", source_id,
                              "canonical_nodes");
  if (!nodes) return tx_fail(nodes.error());
  auto edges = select_cursors(conn, "SELECT write_cursor, rowid FROM canonical_edges WHERE source_id = ?1", source_id,
                              "canonical_edges");
  if (!edges) return tx_fail(edges.error());
  auto ids = collect_erased_stable_ids(conn, source_id, "SELECT logical_id, body FROM canonical_nodes WHERE source_id = ?1",
                                       "SELECT logical_id, body FROM canonical_edges WHERE source_id = ?1");
  if (!ids) return tx_fail(ids.error());
  auto fallbacks = newest_versions_outside_source(conn, source_id);
  if (!fallbacks) return tx_fail(fallbacks.error());
  auto edge_fallbacks = edges_superseded_only_by_source(conn, source_id);
  if (!edge_fallbacks) return tx_fail(edge_fallbacks.error());
  auto plan = plan_cursor_erasure(conn, *nodes, *edges);
  if (!plan) return tx_fail(plan.error());
  auto invalidated = erase_cursor_projections(conn, plan->nodes, plan->edges);
  if (!invalidated) return tx_fail(invalidated.error());
  out.report.projections_invalidated = *invalidated;

  auto deleted_nodes = conn.execute("DELETE FROM canonical_nodes WHERE source_id = ?1", source_id);
  if (!deleted_nodes) return tx_fail(deleted_nodes.error());
  auto deleted_edges = conn.execute("DELETE FROM canonical_edges WHERE source_id = ?1", source_id);
  if (!deleted_edges) return tx_fail(deleted_edges.error());
  out.report.nodes_excised = static_cast<uint64_t>(std::max<int64_t>(*deleted_nodes, 0));
  out.report.edges_excised = static_cast<uint64_t>(std::max<int64_t>(*deleted_edges, 0));
  // The memory of the other sources stays readable: an id whose current version was
  // erased falls back to its newest surviving version.
  if (auto restored = restore_versions(conn, *fallbacks); !restored) return tx_fail(restored.error());
  auto queued = restore_edges(conn, *edge_fallbacks);
  if (!queued) return tx_fail(queued.error());
  out.edges_queued = *queued;
  auto swept = sweep_unowned_text(conn, *plan);
  if (!swept) return tx_fail(swept.error());
  out.report.projections_invalidated += *swept;
  if (auto finished = finish_fulltext_erasure(conn); !finished) return tx_fail(finished.error());

  out.cursor = next_cursor(last_cursor);
  auto cursor = bindable_cursor(out.cursor);
  if (!cursor) return tx_fail(cursor.error());
  auto audited = conn.execute(
      "INSERT INTO operational_mutations(collection_name, record_key, op_kind, payload_json, schema_id, "
      "write_cursor) VALUES('excise_source_audit', ?1, 'append', ?2, NULL, ?3)",
      source_id, audit_payload(out.report, epoch_seconds_now()), *cursor);
  if (!audited) return tx_fail(audited.error());
  // Owed whenever a telemetry file may list the ids, whether or not telemetry is on now.
  auto owed = telemetry_files_remembered(conn);
  if (!owed) return tx_fail(owed.error());
  if (*owed) {
    if (auto ok = enqueue_pending_redaction(conn, kVerb, *ids, *cursor); !ok) return tx_fail(ok.error());
  }
  if (auto ok = settle_erased_cursors(conn, plan->nodes, plan->edges, *cursor); !ok) return tx_fail(ok.error());
  return out;
}

}  // namespace

Result<ExciseReport> Engine::erase_source(const std::string& source_id, const time::Interruption& interruption) {
  if (auto refusal = source_id_refusal(source_id)) {
    return fail(EngineError::with_detail(ErrorCode::WriteValidationError, std::move(*refusal)));
  }
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  const DeferredCloseScope close_when_done(*this);
  const time::Interruption stopping = call_interruption(interruption);
  // The pause lasts until the erasure is complete at rest, so that no projection commit
  // or dispatcher snapshot keeps the checkpoint from truncating the log.
  auto pause = freeze_projection_for_erasure(stopping);
  if (!pause) return std::unexpected(pause.error());
  lock_taken_for_tests("commit hold");

  auto erased = run_interruptible_erasure<ExciseReport>(
      stopping, [&](ErasureCancellation& cancellation) -> Result<ExciseReport> {
        std::optional<ErasureCompletion> completing;
        auto excised = [&]() -> Result<ExciseReport> {
          auto lock = lock_writer();
          if (!lock) return std::unexpected(lock.error());
          if (auto ready = writer_ready_for_change(); !ready) return std::unexpected(ready.error());
          auto done = run_cancellable_transaction<Excision>(*writer_, cancellation, [&](sql::Connection& conn) {
            return excise(conn, source_id, last_write_cursor_.load());
          });
          if (!done) return std::unexpected(done.error());
          completing.emplace(*this);
          last_write_cursor_.store(done->cursor);
          if (done->edges_queued && projection_) projection_->notify_new_work();
          return std::move(done->report);
        }();
        if (!excised) return excised;
        const bool deleted_rows = excised->nodes_excised != 0 || excised->edges_excised != 0;
        if (auto completed = complete_erasure_at_rest(kVerb, deleted_rows); !completed) {
          // The rows are gone all the same: the error carries what went.
          const ErasureIncomplete* incomplete = completed.error().get<ErasureIncomplete>();
          if (incomplete == nullptr) return std::unexpected(completed.error());
          return fail(EngineError::erasure_incomplete(incomplete->stage, incomplete->detail, std::move(*excised)));
        }
        return excised;
      });
  if (!erased && erased.error().code() == ErrorCode::InterruptedError) return fail(stopped_call_code());
  return erased;
}

}  // namespace korvane
