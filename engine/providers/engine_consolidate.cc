// Consolidation: clusters of competing current edges go to a consolidator child, whose
// verdicts keep, supersede or end the validity of each edge.
#include <chrono>
#include <set>

#include "engine/store/deferred_transaction.h"
#include "engine/store/row_cursor.h"
#include "engine/store/storage_failure.h"
#include "engine/engine.h"
#include "embedder-api/embedder_error.h"
#include "engine/providers/extractor_identity.h"
#include "engine/providers/provider_excerpt.h"
#include "engine/projection/projection_cursor.h"
#include "engine/write/write_validation.h"

namespace korvane {

namespace {

using nlohmann::json;

// One current edge of the axis as read from canonical_edges; each optional field stays empty where
// its column is NULL.
struct Candidate {
  std::string logical_id;
  std::optional<std::string> body;
  std::optional<int64_t> t_valid;
  std::optional<int64_t> t_invalid;
  std::optional<double> confidence;
  std::optional<std::string> source_id;
  std::optional<std::string> extractor_model_id;
};

// Reads the edges leaving the axis's subject under its relation that no supersession has marked,
// ordered by write cursor, so the cluster payload lists them in the order they were written. A
// failing step ends the read with that error and drops the rows already read.
sql::SqlResult<std::vector<Candidate>> read_candidates(sql::Connection& conn, const ConsolidateAxis& axis) {
  auto stmt = conn.prepare_cached(
      "SELECT logical_id, body, t_valid, t_invalid, confidence, source_id, extractor_model_id FROM canonical_edges "
      "WHERE from_id = ?1 AND kind = ?2 AND superseded_at IS NULL ORDER BY write_cursor");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(axis.subject_logical_id, axis.relation); !bound) return std::unexpected(bound.error());
  std::vector<Candidate> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Candidate c;
    // A NULL logical_id becomes the empty text; the caller drops such rows before it builds the
    // cluster.
    c.logical_id = stmt->column_optional_text(0).value_or("");
    c.body = stmt->column_optional_text(1);
    c.t_valid = stmt->column_optional_int64(2);
    c.t_invalid = stmt->column_optional_int64(3);
    // Checked for NULL first, so an absent confidence stays absent instead of being read as a
    // number.
    if (!stmt->column_is_null(4)) c.confidence = stmt->column_double(4);
    c.source_id = stmt->column_optional_text(5);
    c.extractor_model_id = stmt->column_optional_text(6);
    out.push_back(std::move(c));
  }
  return out;
}

// The stored instant as ISO-8601 text; nothing when SQLite cannot render it (or fails).
std::optional<std::string> epoch_seconds_to_iso8601(sql::Connection& conn, int64_t epoch) {
  // With 'unixepoch' the seconds are rendered as UTC. SQLite gives NULL for an instant its date
  // functions cannot render, and that NULL comes back here as an empty optional.
  auto text = conn.query_text("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', ?1, 'unixepoch')", epoch);
  if (!text || !*text) return std::nullopt;
  return **text;
}

// Absence becomes JSON null, so every edge object carries all seven keys.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// An absent instant is sent as null. A stored instant that cannot be rendered is refused instead,
// because a null t_invalid would tell the consolidator the edge is still valid. For example, a
// stored 0 becomes "1970-01-01T00:00:00Z".
Result<json> render_instant(sql::Connection& conn, std::string_view column, const std::optional<int64_t>& value) {
  if (!value) return json(nullptr);
  auto text = epoch_seconds_to_iso8601(conn, *value);
  if (!text) {
    return fail(EngineError::invalid_argument(
        "INVARIANT VIOLATION (TC-33 fix-1): stored edge `" + std::string(column) + "` = " + std::to_string(*value) +
        " is unrenderable to ISO-8601 and would have gone to the consolidation wire as a silent null (\"still "
        "valid\"). The write boundary should have made this unstorable."));
  }
  return json(*text);
}

// Builds {"edges": [...], "relation", "subject"}, with one object per candidate in read order.
// edge_ref carries the logical id that the verdicts must name back. One unrenderable instant fails
// the whole payload.
Result<json> cluster_payload(sql::Connection& conn, const ConsolidateAxis& axis, const std::vector<Candidate>& cands) {
  json edges = json::array();
  for (const auto& c : cands) {
    auto t_valid = render_instant(conn, "t_valid", c.t_valid);
    if (!t_valid) return std::unexpected(t_valid.error());
    auto t_invalid = render_instant(conn, "t_invalid", c.t_invalid);
    if (!t_invalid) return std::unexpected(t_invalid.error());
    edges.push_back({{"body", optional_text(c.body)},
                     {"confidence", c.confidence ? json(*c.confidence) : json(nullptr)},
                     {"edge_ref", c.logical_id},
                     {"extractor_model_id", optional_text(c.extractor_model_id)},
                     {"source_doc_id", optional_text(c.source_id)},
                     {"t_invalid", std::move(*t_invalid)},
                     {"t_valid", std::move(*t_valid)}});
  }
  return json{{"edges", std::move(edges)}, {"relation", axis.relation}, {"subject", axis.subject_logical_id}};
}

int64_t now_epoch_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch reads as 0.
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// On success each verdict adds to exactly one counter, so kept + invalidated + superseded equals
// the cluster's size.
struct ClusterOutcome {
  uint64_t kept = 0;
  uint64_t invalidated = 0;
  uint64_t superseded = 0;
  uint64_t last_cursor = 0;  // the write cursor after the supersessions
};

// A refusal of the consolidator's result: what is wrong, and where in it.
std::unexpected<TxFailure> rejected(std::string reason) {
  return tx_fail(EngineError::with_detail(ErrorCode::ConsolidatorError, std::move(reason)));
}

// Applies one cluster's verdicts inside the caller's transaction. Re-runnable: all it
// changes is the database, and the returned outcome. `result` names the answer in errors
// ("the consolidator's result to request \"req-0\"").
TxResult<ClusterOutcome> apply_verdicts(sql::Connection& conn, const json& verdicts,
                                        const std::set<std::string>& cluster, uint64_t last_cursor,
                                        const std::string& result) {
  // Starts from the engine's last cursor; each supersession takes the next cursor after it.
  ClusterOutcome out;
  out.last_cursor = last_cursor;
  std::set<std::string> seen;
  // The first malformed or misplaced verdict refuses the whole result, after the earlier verdicts'
  // writes in this transaction.
  for (size_t index = 0; index < verdicts.size(); ++index) {
    const json& verdict = verdicts[index];
    const std::string place = "verdicts[" + std::to_string(index) + "] of " + result;
    // A verdict that is not an object gets end() for both members, so it falls into the refusal
    // below without calling find on a non-object.
    const auto ref = verdict.is_object() ? verdict.find("edge_ref") : verdict.end();
    const auto word = verdict.is_object() ? verdict.find("verdict") : verdict.end();
    if (ref == verdict.end() || !ref->is_string() || word == verdict.end() || !word->is_string()) {
      return rejected(place + " needs a string \"edge_ref\" and a string \"verdict\": " + json_excerpt(verdict));
    }
    const auto& edge_ref = ref->get_ref<const std::string&>();
    if (!cluster.contains(edge_ref)) {
      return rejected(place + " names the edge_ref " + quote_escaped(edge_ref) +
                      ", which is not an edge of the cluster sent");
    }
    if (!seen.insert(edge_ref).second) {
      return rejected(place + " names the edge_ref " + quote_escaped(edge_ref) +
                      " a second time; each edge takes exactly one verdict");
    }

    // Can find no row when no unsuperseded edge is left for the id. The updates below then change
    // nothing, but a supersession still takes a cursor and writes its terminal row.
    auto current = query_row_cursor(
        conn, "SELECT write_cursor, rowid FROM canonical_edges WHERE logical_id = ?1 AND superseded_at IS NULL",
        edge_ref, {"canonical_edges"});
    if (!current) return tx_fail(current.error());
    if (*current) {
      const int64_t pruned[] = {**current};  // its derived rows are found by it
      if (auto sole = refuse_shared_cursors(conn, pruned); !sole) return tx_fail(sole.error());
    }
    const auto& what = word->get_ref<const std::string&>();
    if (what == "keep") {
      ++out.kept;
    } else if (what == "merge" || what == "supersede") {
      // The increment saturates at UINT64_MAX. The next line clamps the cursor to INT64_MAX
      // because SQLite stores signed integers. Example: last cursor 41 gives cursor 42, which is
      // stored in superseded_at.
      out.last_cursor = out.last_cursor == UINT64_MAX ? UINT64_MAX : out.last_cursor + 1;
      const auto cursor = static_cast<int64_t>(std::min<uint64_t>(out.last_cursor, INT64_MAX));
      // superseded_at records the supersession's write cursor, not a time.
      auto done = conn.execute("UPDATE canonical_edges SET superseded_at = ?1 WHERE logical_id = ?2 AND superseded_at IS NULL",
                               cursor, edge_ref);
      if (!done) return tx_fail(done.error());
      // The supersession's own cursor owes nothing more: it is terminal at once.
      if (auto ok = insert_terminal_row(conn, cursor, kTerminalUpToDate); !ok) return tx_fail(ok.error());
      if (*current) {
        if (auto pruned = Engine::prune_edge_projection_shadows(conn, **current, false); !pruned) {
          return tx_fail(pruned.error());
        }
        // The superseded row will never be embedded: its cursor is settled as well, so the
        // projection cursor can move past it.
        if (auto ok = insert_terminal_row(conn, **current, kTerminalUpToDate); !ok) return tx_fail(ok.error());
      }
      ++out.superseded;
    } else if (what == "invalidate") {
      // An invalidation must carry a t_invalid. A missing member or a null is refused, and so is a
      // value that normalizes to nothing.
      const auto t_invalid = verdict.find("t_invalid");
      const std::string unusable =
          place + " (\"invalidate\") " + member_excerpt(verdict, "t_invalid") + ", where an ISO-8601 instant ";
      if (t_invalid == verdict.end() || t_invalid->is_null()) return rejected(unusable + "is needed");
      // The result nests two layers: the outer layer fails on an error and the inner one is empty
      // when the text names no real day. Both are refused as unusable.
      auto instant = normalize_extractor_timestamp(conn, "t_invalid", &*t_invalid);
      if (!instant || !*instant) return rejected(unusable + "of a real calendar day is needed");
      // The write road's range: an instant SQLite cannot render would go back to the next
      // consolidator as a malformed year.
      if (!reject_unrenderable_edge_epoch("t_invalid", *instant)) {
        return rejected(unusable + "in the years 0000 to 9999 is needed");
      }
      auto done = conn.execute("UPDATE canonical_edges SET t_invalid = ?1 WHERE logical_id = ?2 AND superseded_at IS NULL",
                               **instant, edge_ref);
      if (!done) return tx_fail(done.error());
      // The projection shadows are pruned only when the invalidation instant has already arrived.
      // With a future t_invalid the edge stays valid until then, so its projections stay in place.
      if (*current && **instant <= now_epoch_seconds()) {
        if (auto pruned = Engine::prune_edge_projection_shadows(conn, **current, true); !pruned) {
          return tx_fail(pruned.error());
        }
      }
      ++out.invalidated;
    } else {
      return rejected(place + " has \"verdict\" " + quote_escaped(what) +
                      "; the verdicts are \"keep\", \"merge\", \"supersede\" and \"invalidate\"");
    }
  }
  // Every seen ref is in the cluster and none repeats, so a smaller count means some edges got no
  // verdict; those edges are listed. Example: for cluster {a, b, c} with verdicts for a and c, the
  // message reads "no verdict for 1 of the cluster's 3 edges (b)".
  if (seen.size() != cluster.size()) {
    std::vector<std::string> missing;
    for (const std::string& edge_ref : cluster) {
      if (!seen.contains(edge_ref)) missing.push_back(edge_ref);
    }
    return rejected(result + " gives no verdict for " + std::to_string(missing.size()) + " of the cluster's " +
                    std::to_string(cluster.size()) + " edges (" + quoted_list(missing) +
                    "); each edge takes exactly one verdict");
  }
  // Runs after all the terminal rows above are inserted, so the projection cursor can move past
  // the supersession cursors in the same transaction.
  if (auto advanced = advance_projection_cursor(conn); !advanced) return tx_fail(advanced.error());
  return out;
}

}  // namespace

// Opens one provider session for all the axes. For each axis it reads the current competing edges,
// sends them as request "req-i", checks that the answer holds a verdicts array, and applies the
// verdicts in a write transaction of their own. The receipt counters saturate. The first failure
// returns at once, and transactions committed for earlier axes stay committed.
Result<ConsolidateReceipt> Engine::consolidate_with_provider(const std::vector<std::string>& cmd,
                                                             const std::vector<ConsolidateAxis>& axes,
                                                             const time::Interruption& interruption,
                                                             const process::Environment& environment) {
  // A failure of the child is ConsolidatorError, with what the session said about it; a
  // wait cut short by close or by the interruption keeps its own error.
  const auto child_failure = [](const EngineError& error) {
    const ErrorCode code = error.code();
    // Close and interruption keep only their own code and drop the session's text; every other
    // child failure becomes ConsolidatorError carrying that text.
    if (code == ErrorCode::ClosingError || code == ErrorCode::InterruptedError) return fail(code);
    return fail(EngineError::with_detail(ErrorCode::ConsolidatorError, error.text()));
  };
  auto session = provider_session(true, cmd, environment, interruption);
  if (!session) return child_failure(session.error());
  ConsolidateReceipt receipt;

  for (size_t i = 0; i < axes.size(); ++i) {
    // Checked before each axis, so a close stops the loop between clusters and never inside one.
    if (closing_.load()) return fail(ErrorCode::ClosingError);
    auto candidates = with_writer<std::vector<Candidate>>([&](sql::Connection& conn) -> Result<std::vector<Candidate>> {
      auto read = read_candidates(conn, axes[i]);
      if (!read) return fail_storage(read.error(), conn);
      return std::move(*read);
    });
    if (!candidates) return std::unexpected(candidates.error());
    // An axis with no usable edges sends no request and does not count toward clusters_processed
    // or edges_examined.
    std::erase_if(*candidates, [](const Candidate& c) { return c.logical_id.empty(); });
    if (candidates->empty()) continue;
    receipt.clusters_processed = saturating_add(receipt.clusters_processed, 1);
    receipt.edges_examined = saturating_add(receipt.edges_examined, candidates->size());

    auto payload = with_writer<json>([&](sql::Connection& conn) { return cluster_payload(conn, axes[i], *candidates); });
    if (!payload) return std::unexpected(payload.error());
    // The request id uses the axis index, so skipped axes leave gaps: axes 0 and 2 with axis 1
    // empty send "req-0" and "req-2".
    auto result = session->request("req-" + std::to_string(i), {{"cluster", std::move(*payload)}});
    if (!result) return child_failure(result.error());
    const std::string result_name = "the consolidator's result to request " + quote_escaped("req-" + std::to_string(i));
    const auto verdicts = result->find("verdicts");
    if (verdicts == result->end() || !verdicts->is_array()) {
      return fail(EngineError::with_detail(ErrorCode::ConsolidatorError,
                                           result_name + " " + member_excerpt(*result, "verdicts") +
                                               "; it must be an array of verdicts"));
    }
    std::set<std::string> cluster;
    for (const auto& c : *candidates) cluster.insert(c.logical_id);

    // The writer lock is held across the whole transaction. last_write_cursor_ is read inside that
    // lock and stored only when the transaction succeeds, so a refused cluster leaves the engine's
    // cursor unchanged.
    auto applied = [&]() -> Result<ClusterOutcome> {
      auto lock = lock_writer();
      if (!lock) return std::unexpected(lock.error());
      if (auto ready = writer_ready_for_change(); !ready) return std::unexpected(ready.error());
      auto outcome = run_deferred_transaction<ClusterOutcome>(*writer_, [&](sql::Connection& conn) {
        return apply_verdicts(conn, *verdicts, cluster, last_write_cursor_.load(), result_name);
      });
      if (outcome) {
        last_write_cursor_.store(outcome->last_cursor);
        // Runs after each committed cluster, so the write-ahead log is bounded between clusters as
        // well.
        wal_truncation_->keep_under_bound(*writer_);
      }
      return outcome;
    }();
    if (!applied) return std::unexpected(applied.error());
    receipt.edges_kept = saturating_add(receipt.edges_kept, applied->kept);
    receipt.edges_invalidated = saturating_add(receipt.edges_invalidated, applied->invalidated);
    receipt.edges_superseded = saturating_add(receipt.edges_superseded, applied->superseded);
  }
  return receipt;
}

}  // namespace korvane
