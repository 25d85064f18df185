// Purge: the hard delete of one deleted node identity, with every version of it, every
// edge touching it and every row derived from them, the edge versions those edges had
// replaced staying superseded for good; then the erasure is completed at rest.
#include <algorithm>

#include "engine/store/deferred_transaction.h"
#include "engine/engine.h"
#include "engine/erasure/erased_stable_ids.h"
#include "engine/erasure/erasure_cursors.h"
#include "engine/erasure/erasure_obligations.h"
#include "engine/erasure/fulltext_erasure.h"
#include "engine/erasure/interruptible_erasure.h"
#include "engine/erasure/purged_edge_pins.h"
#include "engine/telemetry/telemetry_files.h"
#include "engine/store/transition_marks.h"

namespace korvane {

namespace {

constexpr std::string_view kVerb = "purge";

Result<std::string> purge_logical_id(const std::string& id) {
  auto parsed = parse_id_space(id);
  if (!parsed) return id;
  if (parsed->first != IdSpace::Logical) return fail(EngineError::not_lifecycle_addressable(parsed->first));
  return std::move(parsed->second);
}

struct Purged {
  bool found = false;
  // The cursor taken for the pending-redaction record, if one was written.
  std::optional<uint64_t> taken;
};

TxResult<Purged> purge_rows(sql::Connection& conn, const std::string& logical_id, uint64_t last_cursor) {
  auto state_text = conn.query_text("SELECT state FROM canonical_nodes WHERE logical_id = ?1 AND superseded_at IS NULL",
                                    logical_id);
  if (!state_text) return tx_fail(state_text.error());
  if (*state_text) {
    // A state no version of the engine stores (another program changed the file) cannot
    // be moved out of: purge, whose job is to remove, removes such a node as it stands.
    auto state = lifecycle_state_from_word(**state_text);
    if (state && *state != LifecycleState::Deleted) {
      return tx_fail(EngineError::illegal_transition(*state, LifecycleState::Purged));
    }
  } else {
    // No current version: the id reads as purged. Older versions can still be stored in
    // a file whose erasures left them without a current one; they go like any other.
    auto versions = conn.query_int64("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = ?1", logical_id);
    if (!versions) return tx_fail(versions.error());
    if (versions->value_or(0) == 0) return Purged{};  // nothing to purge
  }

  auto nodes = select_cursors(conn, "SELECT write_cursor, rowid FROM canonical_nodes WHERE logical_id = ?1", logical_id,
                              "canonical_nodes");
  if (!nodes) return tx_fail(nodes.error());
  auto edges = select_cursors(conn, "SELECT write_cursor, rowid FROM canonical_edges WHERE from_id = ?1 OR to_id = ?1",
                              logical_id, "canonical_edges");
  if (!edges) return tx_fail(edges.error());
  auto ids = collect_erased_stable_ids(conn, logical_id, "SELECT logical_id, body FROM canonical_nodes WHERE logical_id = ?1",
                                       "SELECT logical_id, body FROM canonical_edges WHERE from_id = ?1 OR to_id = ?1");
  if (!ids) return tx_fail(ids.error());
  auto plan = plan_cursor_erasure(conn, *nodes, *edges);
  if (!plan) return tx_fail(plan.error());
  if (auto erased = erase_cursor_projections(conn, plan->nodes, plan->edges); !erased) return tx_fail(erased.error());
  // No later erasure makes current again what the removed edges had replaced.
  if (auto pinned = pin_versions_under_purged_edges(conn, logical_id); !pinned) return tx_fail(pinned.error());
  if (auto ok = conn.execute("DELETE FROM canonical_nodes WHERE logical_id = ?1", logical_id); !ok) {
    return tx_fail(ok.error());
  }
  if (auto ok = conn.execute("DELETE FROM canonical_edges WHERE from_id = ?1 OR to_id = ?1", logical_id); !ok) {
    return tx_fail(ok.error());
  }
  if (auto ok = forget_transition_marks(conn, plan->nodes); !ok) return tx_fail(ok.error());
  if (auto swept = sweep_unowned_text(conn, *plan); !swept) return tx_fail(swept.error());
  if (auto finished = finish_fulltext_erasure(conn); !finished) return tx_fail(finished.error());

  Purged out{true, std::nullopt};
  std::optional<int64_t> taken_bound;
  // Owed whenever a telemetry file may list the ids, whether or not telemetry is on now.
  auto owed = telemetry_files_remembered(conn);
  if (!owed) return tx_fail(owed.error());
  if (*owed && !ids->empty()) {
    out.taken = next_cursor(last_cursor);
    auto bound = bindable_cursor(*out.taken);
    if (!bound) return tx_fail(bound.error());
    taken_bound = *bound;
    if (auto ok = enqueue_pending_redaction(conn, kVerb, *ids, *bound); !ok) return tx_fail(ok.error());
  }
  if (auto ok = settle_erased_cursors(conn, plan->nodes, plan->edges, taken_bound); !ok) return tx_fail(ok.error());
  return out;
}

}  // namespace

Result<void> Engine::purge(const std::string& id, const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  auto logical_id = purge_logical_id(id);
  if (!logical_id) return std::unexpected(logical_id.error());
  const DeferredCloseScope close_when_done(*this);
  const time::Interruption stopping = call_interruption(interruption);
  // As for erasure by source, the pause lasts until the purge is complete at rest.
  auto pause = freeze_projection_for_erasure(stopping);
  if (!pause) return std::unexpected(pause.error());

  auto outcome = run_interruptible_erasure<void>(stopping, [&](ErasureCancellation& cancellation) -> Result<void> {
    std::optional<ErasureCompletion> completing;
    auto purged = [&]() -> Result<bool> {
      auto lock = lock_writer();
      if (!lock) return std::unexpected(lock.error());
      if (auto ready = writer_ready_for_change(); !ready) return std::unexpected(ready.error());
      auto done = run_cancellable_transaction<Purged>(*writer_, cancellation, [&](sql::Connection& conn) {
        return purge_rows(conn, *logical_id, last_write_cursor_.load());
      });
      if (!done) return std::unexpected(done.error());
      completing.emplace(*this);
      if (done->taken) last_write_cursor_.store(*done->taken);
      if (done->found) counters_.admin_ops.fetch_add(1);
      return done->found;
    }();
    if (!purged) return std::unexpected(purged.error());
    return complete_erasure_at_rest(kVerb, *purged);
  });
  if (!outcome && outcome.error().code() == ErrorCode::InterruptedError) return fail(stopped_call_code());
  return outcome;
}

}  // namespace korvane
