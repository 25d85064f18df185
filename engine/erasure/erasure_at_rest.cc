// Completion of an erasure at rest: the redaction of outstanding obligations from every
// telemetry file the database remembers and the truncation of the write-ahead log, each
// run whatever became of the other (at_rest_shortfall.h).
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "engine/engine.h"
#include "engine/erasure/at_rest_shortfall.h"
#include "engine/erasure/erasure_obligations.h"
#include "engine/projection/vector_table.h"
#include "engine/store/storage_failure.h"
#include "engine/telemetry/telemetry_files.h"

namespace korvane {

namespace {

constexpr int kCheckpointAttempts = 5;
constexpr auto kCheckpointPause = std::chrono::milliseconds(25);
// How long one attempt waits for the engine's running reads to finish.
constexpr auto kCheckpointHoldWait = std::chrono::milliseconds(2000);

std::string no_sink_detail(std::string_view verb, size_t records, size_t ids) {
  return std::string("`").append(verb) + "` has " + std::to_string(records) +
         " outstanding telemetry redaction(s) covering " + std::to_string(ids) +
         " erased stable id(s), but no telemetry sink is attached to this engine \u2014 the ids cannot be removed "
         "from the sink file. Re-enable telemetry on the same sink path and retry.";
}

std::string redaction_failure_detail(std::string_view verb, bool deleted_rows, const std::string& path,
                                     const RedactionIoError& error) {
  if (error.not_found) {
    return erasure_lead(verb, deleted_rows) + ", but the telemetry sink " + path +
           " no longer exists, so the erased stable ids could not be redacted from it. A missing path does NOT "
           "prove the sink was deleted \u2014 if it was rotated or moved aside, the erased ids are still readable "
           "under its new name. The pending redaction is durable: restore the sink at this path and retry (if the "
           "sink really was destroyed, an empty file at this path discharges the obligation).";
  }
  std::string detail = erasure_lead(verb, deleted_rows) +
                       ", but the erased stable ids could not be redacted from the telemetry sink " + path + ": " +
                       error.message;
  // A sentence, whatever the system's words end with: more is said after it.
  if (detail.back() != '.') detail.push_back('.');
  return detail;
}

// The first file's failure; the others, when more failed, by name after it.
std::string redaction_failures_detail(std::string_view verb, bool deleted_rows,
                                      const std::vector<FileRedactionFailure>& failures) {
  std::string detail = redaction_failure_detail(verb, deleted_rows, failures.front().path, failures.front().error);
  if (failures.size() == 1) return detail;
  detail += " Nor could they be redacted from " + std::to_string(failures.size() - 1) + " more telemetry file(s):";
  for (size_t i = 1; i < failures.size(); ++i) detail += (i == 1 ? " " : ", ") + failures[i].path;
  return detail + ".";
}

// What the truncation says when a reader kept it busy, after the erasure's lead.
std::string checkpoint_busy_clause(bool deleted_rows, uint64_t log_frames) {
  return "`wal_checkpoint(TRUNCATE)` reported BUSY on all " +
         std::to_string(kCheckpointAttempts) + " attempts (" + std::to_string(log_frames) +
         " frames still in the log) \u2014 a concurrent reader is pinning a WAL snapshot, so " +
         (deleted_rows ? "the erased bytes remain" : "bytes of earlier erasures may remain") +
         " readable in the `-wal` file. Retry once the reader has finished.";
}

std::string_view classify_attempt(bool overlap, bool busy, const std::vector<WalAttributionEntry>& entries) {
  if (overlap) return "local_checkpoint_overlap";
  auto owned = [&](WalRole role) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const WalAttributionEntry& e) { return e.owning && e.role == role; });
  };
  if (owned(WalRole::ReaderWorker)) return "owned_reader_snapshot";
  if (owned(WalRole::ProjectionWorker) || owned(WalRole::ProjectionDispatcher)) return "owned_runtime_transaction";
  if (busy) return "unclassified_external";
  return "no_owned_snapshot";
}

std::string active_roles(const std::vector<WalAttributionEntry>& entries) {
  std::string out;
  for (const WalAttributionEntry& e : entries) {
    if (!e.owning || e.role == WalRole::Writer) continue;
    if (!out.empty()) out.push_back(',');
    out.append(wal_role_word(e.role)).append(":").append(std::to_string(e.index));
  }
  return out;
}

// A step's SQLite failure: its condition kept for the detail, the error only says it failed.
std::unexpected<EngineError> step_failed(AtRestFailure& failure, const sql::SqliteError& error, sql::Connection& conn) {
  failure = AtRestFailure::of(error, conn);
  return std::unexpected(EngineError::storage(failure.condition));
}

// What a failed step met: the condition its SQLite failure left, else the engine's error.
AtRestFailure met(const AtRestFailure& kept, const EngineError& error) {
  return kept.condition.empty() ? AtRestFailure::of(error) : kept;
}

void write_stderr_line(const std::string& line) {
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

Result<bool> Engine::erasure_checkpoint_attempt(int attempt, uint64_t* log_frames, AtRestFailure* failure) {
  WalAttributionCollector& collector = *wal_attribution_;
  collector.set(WalRole::Writer, 0, true, wal_phase::kCheckpointStart);
  bool overlap = false;
  if (collector.enabled()) overlap = collector.checkpoint_active().exchange(true);

  const auto started = std::chrono::steady_clock::now();
  WalCheckpointCounts counts;
  Result<void> outcome = [&]() -> Result<void> {
    std::lock_guard lock(*writer_mutex_);
    if (auto ready = writer_ready_for_change(); !ready) return std::unexpected(ready.error());
    // The engine's own readers are held out (queued requests wait, running ones finish),
    // so only a reader of another process can keep the log from being truncated.
    auto done = at_rest_fault_or(AtRestStep::Checkpoint, [&] {
      return wal_truncation_->truncate_holding_readers(*writer_, kCheckpointHoldWait);
    });
    if (!done) return step_failed(*failure, done.error(), *writer_);
    counts = *done;
    return {};
  }();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  std::vector<WalAttributionEntry> entries = collector.snapshot();
  if (collector.enabled()) collector.checkpoint_active().store(false);
  collector.set(WalRole::Writer, 0, false, wal_phase::kIdle);
  if (!outcome) {
    *failure = met(*failure, outcome.error());
    return std::unexpected(outcome.error());
  }

  if (collector.enabled()) {
    write_stderr_line("slice65_wal checkpoint_attempt=" + std::to_string(attempt) +
                      " elapsed_ms=" + std::to_string(elapsed) + " busy=" + std::to_string(counts.busy ? 1 : 0) +
                      " log_frames=" + std::to_string(counts.log_frames) + " checkpointed_frames=" +
                      std::to_string(counts.checkpointed_frames) + " classification=" +
                      std::string(classify_attempt(overlap, counts.busy, entries)) +
                      " active_roles=" + active_roles(entries) + "\n");
  }
  *log_frames = static_cast<uint64_t>(counts.log_frames);
  return !counts.busy;
}

std::optional<std::string> Engine::redact_owed_telemetry(std::string_view verb, bool deleted_rows) {
  // A. The obligations, and the telemetry files they are owed to.
  struct Owed {
    std::vector<PendingRedaction> records;
    RememberedTelemetryFiles files;
  };
  AtRestFailure failure;
  auto owed = with_writer<Owed>([&](sql::Connection& conn) -> Result<Owed> {
    auto records = at_rest_fault_or(AtRestStep::Obligations, [&] { return read_pending_redactions(conn); });
    if (!records) return step_failed(failure, records.error(), conn);
    auto files = read_remembered_telemetry_files(conn, path_);
    if (!files) return step_failed(failure, files.error(), conn);
    return Owed{std::move(*records), std::move(*files)};
  });
  if (!owed) {
    return obligations_unread_detail(verb, deleted_rows, met(failure, owed.error()));
  }
  warn_forgotten_telemetry_files(owed->files.dropped);
  const std::vector<PendingRedaction>& records = owed->records;
  if (records.empty()) {
    // Nothing owed: only what a crash in a redaction left beside a file is finished.
    const TelemetryRedaction tidied = redact_telemetry_files(owed->files, {});
    if (!tidied.failures.empty()) return redaction_failures_detail(verb, deleted_rows, tidied.failures);
    return std::nullopt;
  }

  // B. Redact every telemetry file, telemetry enabled on this engine or not.
  ErasedIdSet erased;
  for (const PendingRedaction& record : records) erased.insert(record.erased_stable_ids.begin(), record.erased_stable_ids.end());
  const TelemetryRedaction redaction = redact_telemetry_files(owed->files, erased);
  if (!redaction.any_file) return no_sink_detail(verb, records.size(), erased.size());
  if (!redaction.failures.empty()) return redaction_failures_detail(verb, deleted_rows, redaction.failures);

  // C. Discharge them.
  auto discharged = with_writer<void>([&](sql::Connection& conn) -> Result<void> {
    auto done = at_rest_fault_or(AtRestStep::Discharge, [&] { return discharge_pending_redactions(conn, records); });
    if (!done) return step_failed(failure, done.error(), conn);
    return {};
  });
  if (!discharged) {
    return obligations_kept_detail(verb, deleted_rows, met(failure, discharged.error()));
  }
  return std::nullopt;
}

std::optional<std::string> Engine::truncate_log_after_erasure(bool deleted_rows) {
  // D. Truncate the write-ahead log.
  uint64_t log_frames = 0;
  for (int attempt = 1; attempt <= kCheckpointAttempts; ++attempt) {
    AtRestFailure failure;
    auto done = erasure_checkpoint_attempt(attempt, &log_frames, &failure);
    if (!done) {
      if (deleted_rows) erased_pages_in_log_.store(true);
      return truncation_failed_clause(deleted_rows, failure);
    }
    if (*done) {
      erased_pages_in_log_.store(false);
      return std::nullopt;
    }
    if (attempt < kCheckpointAttempts) std::this_thread::sleep_for(kCheckpointPause);
  }
  if (deleted_rows) erased_pages_in_log_.store(true);
  return checkpoint_busy_clause(deleted_rows, log_frames);
}

Result<void> Engine::complete_erasure_at_rest(std::string_view verb, bool deleted_rows) {
  // Each step runs whatever became of the other: a telemetry file out of reach never keeps
  // the erased pages in the log, nor a log kept busy the ids in the files.
  AtRestOutcome outcome;
  outcome.redaction = redact_owed_telemetry(verb, deleted_rows);
  outcome.truncation = truncate_log_after_erasure(deleted_rows);
  if (auto error = at_rest_error(verb, deleted_rows, outcome)) return fail(std::move(*error));
  return {};
}

void Engine::set_at_rest_fault_for_tests(std::function<std::optional<sql::SqliteError>(AtRestStep)> fault) {
  std::lock_guard lock(at_rest_fault_mutex_);
  at_rest_fault_ = std::move(fault);
}

std::optional<sql::SqliteError> Engine::at_rest_fault(AtRestStep step) const {
  std::lock_guard lock(at_rest_fault_mutex_);
  return at_rest_fault_ ? at_rest_fault_(step) : std::nullopt;
}

Result<void> Engine::prune_edge_projection_shadows(sql::Connection& conn, int64_t edge_cursor, bool keep_terminal) {
  if (auto done = conn.execute(
          "DELETE FROM search_index_edges WHERE rowid IN (SELECT id FROM search_index_edges_content WHERE c2 = ?1)",
          edge_cursor);
      !done) {
    return fail_storage(done.error(), conn);
  }
  if (auto done = delete_vector_row(conn, edge_cursor); !done) return fail_storage(done.error(), conn);
  if (auto done = conn.execute("DELETE FROM _korvane_vector_rows WHERE write_cursor = ?1", edge_cursor); !done) {
    return fail_storage(done.error(), conn);
  }
  if (keep_terminal) return {};
  if (auto done = conn.execute("DELETE FROM _korvane_projection_terminal WHERE write_cursor = ?1", edge_cursor);
      !done) {
    return fail_storage(done.error(), conn);
  }
  return {};
}

}  // namespace korvane
