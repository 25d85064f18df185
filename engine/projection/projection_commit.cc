/*
 * Commits one worker batch of projection outcomes in a single immediate transaction.
 * commit_projection_outcomes takes the commit lock, the reader gate and the mean mutex, then
 * copies the shared mean accumulator. It passes each outcome to commit_failed or commit_embedded
 * through commit_all, which ends by advancing the projection cursor. The accumulator copy replaces
 * the shared one, and collected embedder events are published, only after a successful commit. For
 * the default embedder a pinned mean centres each quantize input. When the accumulator completes a
 * mean, pin_mean stores it and re-quantizes the stored rows in the same transaction.
 */
#include "engine/projection/projection_commit.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/projection/projection_cursor.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_enrolment.h"
#include "engine/projection/vector_table.h"
#include "engine/store/batch_times.h"
#include "engine/store/moved_database.h"

namespace korvane {

namespace {

constexpr int kSqliteError = 1;        // SQLITE_ERROR, named SQLITE_UNKNOWN by the code table
constexpr int kSqliteConstraint = 19;  // SQLITE_CONSTRAINT

// Keeps only the error of a result and drops its value.
template <class T>
sql::SqlResult<void> just(const sql::SqlResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}


// Reading the pinned mean never fails the commit: a problem means no mean.
std::optional<std::vector<float>> stored_mean(sql::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT mean_vec FROM _korvane_embedder_profiles WHERE profile = 'default'");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  // A failed step, no row or a NULL mean_vec all mean that no mean is pinned.
  if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
  return decode_vector_bytes(stmt->column_blob(0));
}

sql::SqlResult<void> commit_failed(sql::Connection& conn, const ProjectionOutcome& outcome) {
  // A cursor that already has a terminal row is left alone, so an outcome repeated for it writes
  // nothing.
  auto terminal = terminal_state_for_cursor(conn, outcome.write_cursor);
  if (!terminal) return std::unexpected(terminal.error());
  if (*terminal) return {};
  auto existing = conn.query_int64(
      "SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures' AND "
      "json_extract(payload_json, '$.write_cursor') = ?1",
      outcome.write_cursor);
  if (!existing) return std::unexpected(existing.error());
  // Failure records are matched by the payload's write_cursor field, so a cursor gets at most one;
  // a count of 0 or NULL inserts the record.
  if (existing->value_or(0) == 0) {
    auto inserted = conn.execute(
        "INSERT INTO operational_mutations( collection_name, record_key, op_kind, payload_json, schema_id, "
        "write_cursor ) VALUES('projection_failures', ?1, 'append', ?2, NULL, ?3)",
        std::to_string(outcome.write_cursor),
        projection_failure_payload(outcome.write_cursor, outcome.failure_code, outcome.failure_detail),
        outcome.write_cursor);
    if (!inserted) return std::unexpected(inserted.error());
  }
  // The failed terminal row releases the cursor, so the row is not taken up again.
  return insert_terminal_row(conn, outcome.write_cursor, kTerminalFailed);
}

// State carried across the outcomes of one batch. It holds whether the default embedder is in use,
// the pinned mean once known, a pointer to the batch's accumulator copy, and the events to publish
// after the commit.
struct CommitContext {
  bool default_identity = false;
  std::optional<std::vector<float>> mean;         // pinned mean for the rest of the batch
  // Points at the local copy in commit_projection_outcomes, which outlives every use of the
  // context.
  std::optional<MeanAccumulator>* accumulator;    // working copy
  std::vector<EmbedderEvent> events;
};

sql::SqlResult<void> pin_mean(sql::Connection& conn, const std::vector<float>& mean, CommitContext& ctx) {
  if (auto ok = conn.execute("UPDATE _korvane_embedder_profiles SET mean_vec = ?1 WHERE profile = 'default'",
                             encode_vector_bytes(mean));
      !ok) {
    return std::unexpected(ok.error());
  }
  auto rows = read_vector_embeddings(conn);
  if (!rows) return std::unexpected(rows.error());
  // Every stored embedding goes through the pass against the new mean. A failed pass becomes a
  // plain SQLite error carrying only this message.
  auto pass = run_pin_and_requantize_pass(conn, *rows, mean);
  if (!pass) return sql::sql_failure(kSqliteError, "mean-centering re-quantize pass failed");
  for (auto& event : pass->events) ctx.events.push_back(std::move(event));
  // From here on the rest of the batch is centred with this mean.
  ctx.mean = mean;
  return {};
}

sql::SqlResult<void> commit_embedded(sql::Connection& conn, const ProjectionOutcome& outcome, CommitContext& ctx) {
  auto terminal = terminal_state_for_cursor(conn, outcome.write_cursor);
  if (!terminal) return std::unexpected(terminal.error());
  if (*terminal) return {};

  std::optional<std::vector<float>> new_mean;
  // The accumulator is fed only for the default embedder, only while no mean is pinned, and only
  // while an accumulator exists. Once add returns a mean the accumulator is reset to empty, so the
  // batch cannot produce a second mean from it.
  if (!ctx.mean && ctx.default_identity && ctx.accumulator->has_value()) {
    new_mean = (*ctx.accumulator)->add(decode_vector_bytes(outcome.quantize_input));
    if (new_mean) ctx.accumulator->reset();
  }
  // Checked before this outcome writes anything, so an unmapped kind fails the whole batch with a
  // constraint error.
  auto source_type = resolve_source_type(outcome.kind);
  if (!source_type) {
    return sql::sql_failure(kSqliteConstraint, "unknown kind for source_type mapping: " + outcome.kind);
  }
  // INSERT OR IGNORE keeps an existing sidecar row; its rowid is the write cursor, so a
  // re-embedded row keeps its rowid.
  if (auto ok = conn.execute("INSERT OR IGNORE INTO _korvane_vector_rows(rowid, kind, write_cursor) VALUES(?1, ?2, ?3)",
                             outcome.write_cursor, outcome.kind, outcome.write_cursor);
      !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<uint8_t> quantize = outcome.quantize_input;
  // Centring applies only when the sizes match at 4 bytes per float: a 384-float mean needs a
  // 1536-byte input. Any other size is quantized raw.
  if (ctx.mean && ctx.mean->size() * 4 == quantize.size()) {
    quantize = encode_vector_bytes(subtract_mean(decode_vector_bytes(quantize), *ctx.mean));
  }
  // Stored no earlier than its row was created (a clock set back meanwhile aside), so that
  // a search's "created after" may pre-select on it.
  auto created = recorded_creation_time(conn, outcome.write_cursor);
  if (!created) return std::unexpected(created.error());
  VectorRowInsert row{outcome.write_cursor, outcome.embedding, quantize, *source_type, outcome.kind,
                      std::max(epoch_seconds_now(), created->value_or(0))};
  auto inserted = insert_vector_row_if_absent(conn, row);
  if (!inserted) return std::unexpected(inserted.error());
  // A row queued again for a new embedding of its text keeps its vector row (and the
  // time, kind and attribute values stored with it) until the new vector replaces it.
  if (!*inserted) {
    if (auto ok = requantize_vector_row(conn, row.rowid, outcome.embedding, quantize); !ok) return ok;
  }
  if (auto ok = insert_terminal_row(conn, outcome.write_cursor, kTerminalUpToDate); !ok) return ok;
  // The pin runs after this row's insert, so read_vector_embeddings, reading in the same
  // transaction, sees this row too.
  if (new_mean) return pin_mean(conn, *new_mean, ctx);
  return {};
}

sql::SqlResult<void> commit_all(sql::Connection& conn, const std::vector<ProjectionOutcome>& outcomes,
                                CommitContext& ctx) {
  for (const ProjectionOutcome& outcome : outcomes) {
    sql::SqlResult<void> ok;
    switch (outcome.type) {
      // A skipped outcome writes nothing, not even a terminal row.
      case ProjectionOutcome::Type::Skipped:
        break;
      case ProjectionOutcome::Type::Failed:
        ok = commit_failed(conn, outcome);
        break;
      case ProjectionOutcome::Type::Embedded:
        ok = commit_embedded(conn, outcome, ctx);
        break;
    }
    if (!ok) return ok;
  }
  // The cursor advances once per batch, after every outcome has been written.
  return just(advance_projection_cursor(conn));
}

}  // namespace

std::string projection_failure_payload(int64_t cursor, std::string_view code, std::string_view detail) {
  // recorded_at is fixed at 0, and the code is placed between quotes as given. The detail goes
  // through the JSON library, so its quotes and control characters are escaped. An empty detail
  // leaves out the error field: cursor 7 with code x gives
  // {"write_cursor":7,"failure_code":"x","recorded_at":0}.
  std::string payload = "{\"write_cursor\":" + std::to_string(cursor) + ",\"failure_code\":\"" + std::string(code) +
                        "\",\"recorded_at\":0";
  if (!detail.empty()) payload += ",\"error\":" + nlohmann::json(std::string(detail)).dump();
  return payload + "}";
}

sql::SqlResult<void> commit_projection_outcomes(sql::Connection& conn, const std::vector<ProjectionOutcome>& outcomes,
                                                ProjectionRuntimeShared& shared, uint64_t worker_index,
                                                bool use_fault_seam) {
  // Acquisition order is the commit lock, the reader gate, the transaction's write lock, then the
  // mean mutex. The mutex is held to the end, so no other commit reads the accumulator between
  // this copy and its write-back.
  std::lock_guard commit(shared.commit_lock);
  auto pass = shared.enter_reader_gate();
  auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  if (auto in_place = ensure_database_in_place(conn); !in_place) return in_place;
  std::optional<WalAttributionActivity> activity;
  if (shared.wal_attribution && shared.wal_attribution->enabled()) {
    shared.wal_attribution->set(WalRole::ProjectionWorker, worker_index, true, wal_phase::kTransactionOpened);
    activity.emplace(shared.wal_attribution, WalRole::ProjectionWorker, worker_index);
  }
  std::lock_guard mean_lock(shared.mean_mutex);
  std::optional<MeanAccumulator> accumulator = shared.mean_accumulator;

  CommitContext ctx;
  ctx.default_identity = is_default_embedder(shared.identity);
  if (ctx.default_identity) ctx.mean = stored_mean(conn);
  ctx.accumulator = &accumulator;

  sql::SqlResult<void> ok;
  // When allowed and set, the fault hook runs before any outcome, and its error rolls back the
  // batch like any other.
  if (use_fault_seam && shared.commit_fault) ok = shared.commit_fault(conn);
  if (ok) ok = commit_all(conn, outcomes, ctx);
  if (!ok) {
    // The WAL attribution activity ends before the rollback.
    activity.reset();
    tx->rollback();
    return ok;
  }
  if (auto committed = tx->commit(); !committed) {
    activity.reset();
    tx->rollback();
    return committed;
  }
  // Reached only after a successful commit, so a failed batch leaves the shared accumulator as it
  // was and drops its events.
  shared.mean_accumulator = std::move(accumulator);
  if (!ctx.events.empty()) {
    std::lock_guard events(shared.events_mutex);
    for (auto& event : ctx.events) shared.events.push_back(std::move(event));
  }
  return {};
}

}  // namespace korvane
