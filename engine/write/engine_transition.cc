// Node lifecycle transitions: the current row of a logical id changes state in place,
// and its attribute projections follow the new state.
#include <algorithm>

#include "engine/projection/attribute_projection.h"
#include "engine/store/deferred_transaction.h"
#include "engine/engine.h"
#include "engine/projection/row_owned_projection.h"
#include "engine/projection/vector_table.h"
#include "engine/store/row_cursor.h"
#include "engine/store/superseded_versions.h"
#include "engine/store/transition_marks.h"

namespace korvane {

namespace {

// The logical id an id text addresses: unprefixed text whole, "l:" text without its
// prefix; content and passage ids are refused.
Result<std::string> lifecycle_logical_id(const std::string& id) {
  auto parsed = parse_id_space(id);
  if (!parsed) return id;
  if (parsed->first != IdSpace::Logical) return fail(EngineError::not_lifecycle_addressable(parsed->first));
  return std::move(parsed->second);
}

// A state word no version of the engine stores (another program changed the file): the
// node can be neither moved nor read as any state, only purged.
std::string unknown_state_refusal(const std::string& logical_id, std::string_view word) {
  return "node " + quote_escaped_excerpt(logical_id) + " has the stored state " + quote_escaped_excerpt(word) +
         ", which is none of pending, active and deleted (the file was changed by another program); purge removes "
         "it";
}

struct CurrentNode {
  LifecycleState state = LifecycleState::Purged;
  bool found = false;
  int64_t cursor = 0;
  std::string body;
};

TxResult<CurrentNode> read_current_node(sql::Connection& conn, const std::string& logical_id) {
  auto stmt = conn.prepare_cached(
      "SELECT state, write_cursor, body, rowid FROM canonical_nodes WHERE logical_id = ?1 AND superseded_at IS NULL");
  if (!stmt) return tx_fail(stmt.error());
  if (auto ok = stmt->bind_text(1, logical_id); !ok) return tx_fail(ok.error());
  auto row = stmt->step();
  if (!row) return tx_fail(row.error());
  CurrentNode node;
  if (!*row) return node;  // no current row: purged
  auto state = lifecycle_state_from_word(stmt->column_text(0));
  if (!state) return tx_fail(EngineError::storage(unknown_state_refusal(logical_id, stmt->column_text(0))));
  node.state = *state;
  node.found = true;
  auto cursor = row_cursor(*stmt, 1, {"canonical_nodes", "write_cursor", 3});
  if (!cursor) return tx_fail(cursor.error());
  node.cursor = *cursor;
  node.body = stmt->column_text(2);
  if (auto reset = stmt->reset(); !reset) return tx_fail(reset.error());
  const int64_t moved[] = {node.cursor};  // its attribute rows and mark are found by it
  if (auto sole = refuse_shared_cursors(conn, moved); !sole) return tx_fail(sole.error());
  return node;
}

TxResult<void> apply_transition(sql::Connection& conn, const std::string& logical_id, LifecycleState to,
                                const std::optional<std::string>& reason, const std::string& path) {
  auto node = read_current_node(conn, logical_id);
  if (!node) return std::unexpected(node.error());
  const auto legal = legal_next_states(node->state);
  if (!node->found) {
    // No current version: never written, purged, or marked superseded by another program.
    auto damaged = damaged_supersession(conn, logical_id, path);
    if (!damaged) return tx_fail(damaged.error());
    if (*damaged) return tx_fail(std::move(**damaged));
    return tx_fail(EngineError::transition_of_absent_node(logical_id, to));
  }
  if (std::find(legal.begin(), legal.end(), to) == legal.end()) {
    return tx_fail(EngineError::illegal_transition(node->state, to));
  }
  std::optional<std::string> stored_reason;
  if (to == LifecycleState::Active) {
    if (auto ok = validate_nested_projection_sources_for_body(conn, node->body); !ok) return tx_fail(ok.error());
  } else {
    stored_reason = reason;
  }
  auto updated = conn.execute(
      "UPDATE canonical_nodes SET state = ?1, reason = ?2 WHERE logical_id = ?3 AND superseded_at IS NULL",
      lifecycle_state_word(to), stored_reason, logical_id);
  if (!updated) return tx_fail(updated.error());
  // The state is the user's word about the id: an erasure of this version hands it on.
  if (auto marked = mark_state_set_by_transition(conn, node->cursor); !marked) return tx_fail(marked.error());
  if (auto purged = purge_row_projections_for_cursor_in(conn, node->cursor); !purged) return tx_fail(purged.error());
  if (auto ok = refresh_vector_row_liveness(conn, node->cursor); !ok) return tx_fail(ok.error());
  if (to == LifecycleState::Active) {
    if (auto ok = project_node_attributes(conn, node->cursor, node->body); !ok) return tx_fail(ok.error());
    if (auto ok = refresh_vector_attr_values_for_row(conn, node->cursor, node->body); !ok) {
      return tx_fail(ok.error());
    }
  }
  return {};
}

}  // namespace

Result<void> Engine::transition(const std::string& id, LifecycleState to, const std::optional<std::string>& reason,
                                const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  auto logical_id = lifecycle_logical_id(id);
  if (!logical_id) return std::unexpected(logical_id.error());
  // No wait for the embedding backlog: a vector made before or after the move carries
  // the same values, as they come from the body. Only a commit in progress is waited for.
  auto commits_held = hold_projection_commits(interruption);
  if (!commits_held) return std::unexpected(commits_held.error());
  auto lock = lock_writer();
  if (!lock) return std::unexpected(lock.error());
  if (auto ready = writer_ready_for_change(); !ready) return std::unexpected(ready.error());
  auto done = run_deferred_transaction<void>(
      *writer_, [&](sql::Connection& conn) { return apply_transition(conn, *logical_id, to, reason, path_); });
  if (!done) return done;
  counters_.admin_ops.fetch_add(1);
  wal_truncation_->keep_under_bound(*writer_);
  return {};
}

}  // namespace korvane
