// The engine: one open database and everything that serves it. Every operation takes
// the engine by shared reference and may run on several caller threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "embedder-api/embedder.h"
#include "engine/projection/embedding_readiness.h"
#include "engine/engine_error.h"
#include "engine/erasure/excise_report.h"
#include "engine/observe/counters.h"
#include "engine/observe/statement_profiling.h"
#include "engine/observe/subscriber_registry.h"
#include "engine/read/list_predicate.h"
#include "engine/store/lock_file.h"
#include "engine/open_report.h"
#include "engine/projection/projection_runtime.h"
#include "engine/providers/provider_items.h"
#include "engine/providers/provider_session.h"
#include "engine/projection/projection_configuration.h"
#include "engine/projection/projection_registry.h"
#include "engine/read/read_records.h"
#include "engine/store/read_view.h"
#include "engine/read/reader_pool.h"
#include "engine/telemetry/telemetry_sink.h"
#include "engine/erasure/at_rest_shortfall.h"
#include "engine/telemetry/telemetry_file_redaction.h"
#include "engine/telemetry/telemetry_files.h"
#include "platform/process/owning_process.h"
#include "platform/sqlite/connection.h"
#include "platform/sync/held_locks.h"
#include "platform/time/interruption.h"
#include "engine/store/wal_attribution.h"
#include "engine/store/wal_truncation.h"
#include "engine/write/write_items.h"

namespace korvane {

class Engine;
struct SearchResult;
struct SearchFilter;
struct GraphFrontierStats;
struct SearchExpandResult;
enum class TraversalDirection : uint8_t;
struct HybridSearchRequest;

struct OpenedEngine {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<const OpenReport> report;
};

// The operations that can wait long (drain, the provider calls, erasure, purge, transition
// and projection configuration) take the caller's interruption: their waits ask it every
// poll interval, and end with InterruptedError once it is requested, before anything of
// the operation is half-written. Most ask it holding none of the engine's locks; the
// statements of projection configuration ask it holding the writer lock and the
// projection commit hold, and an erasure's calling thread asks it holding the commit
// hold. Asking may run the caller's signal handlers on this thread, so every call that
// would wait for a lock its own thread holds is refused instead (lock_held_by_this_thread).

// The engine's error for a request the reader pool did not answer.
inline ErrorCode dispatch_failure_code(DispatchFailure failure) {
  switch (failure) {
    case DispatchFailure::Closing:
      return ErrorCode::ClosingError;
    case DispatchFailure::Interrupted:
      return ErrorCode::InterruptedError;
    case DispatchFailure::NoAnswer:
      break;
  }
  return ErrorCode::StorageError;
}

class Engine {
 public:
  static constexpr size_t kReaderCount = 8;
  static constexpr uint64_t kDefaultSlowThresholdMs = 100;
  static constexpr uint64_t kMutationCap = 1'000'000;

  // ---- open and close ----------------------------------------------------------
  // While the open works on the database (its integrity probe, migration steps, repairs
  // and re-derivations can take seconds on a large file) every statement asks
  // `interruption` every poll interval; once it is requested the step in progress rolls
  // back and the open fails, holding nothing (migration steps done before it stay done).
  // So do the waits of the default embedder's fetch, before anything of the database is
  // touched. Every setting the open and the engine's threads read (device policies, model
  // cache, time-outs, tuning switches) comes from `environment`, the caller's copy of the
  // process environment (a Python caller takes it with the interpreter lock held): no
  // engine thread reads the process's own, which another thread may be changing.
  static OpenResult<OpenedEngine> open_with_choice(
      const std::string& path, EmbedderChoice choice,
      const time::Interruption& interruption = time::Interruption::none(),
      const process::Environment& environment = process::Environment::capture());
  static OpenResult<OpenedEngine> open_default_embedder(const std::string& path);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Dropping an engine closes it (in a forked child, see belongs_to_this_process).
  ~Engine();

  // Stops every engine thread and releases the database, in order. Any number of calls
  // from any thread; a call racing a running close waits for it to finish, and one racing
  // an erasure that has committed waits for its completion at rest. Background
  // embedding stops after the text in progress; the rest stays pending for the next open.
  // The engine is closed whatever the result; StorageError says that the database file
  // was moved or deleted while open, so its log was left unmerged, or that the log could
  // not be merged into the database and removed (the disk failed, or another program
  // holds the file while an erasure's pages are in the log): what stays in the log and
  // what the next open does with it (log_left_at_close). In a child that inherited the
  // engine through fork it does nothing.
  //
  // Made on a thread that is inside one of this engine's calls holding one of its locks
  // (a signal handler run by that call's waits), close cannot wait for that lock: it
  // marks the engine closing, leaves the rest to that call and succeeds. The call stops
  // at its next look at its interruption (its transaction rolls back, or an erasure that
  // has committed runs to its end), closes the engine once it has let go of its locks,
  // and fails with ClosingError unless it had committed.
  Result<void> close();

  // The engine belongs to the process that opened it. A child made by fork inherits its
  // memory but none of its threads, and its connections, WAL and locks stay the parent's:
  // the child must open its own engine. There the bindings refuse every call, close() does
  // nothing, and dropping the last handle abandons the engine (memory and descriptors left
  // untouched) instead of closing it, so nothing of the parent's is joined, checkpointed,
  // rolled back or unlocked.
  bool belongs_to_this_process() const { return owner_.is_current(); }
  pid_t owner_pid() const { return owner_.pid(); }
  // Waits, up to `timeout_ms`, until the background projection work is done.
  Result<void> drain(uint64_t timeout_ms, const time::Interruption& interruption = time::Interruption::none());
  bool is_closing() const { return closing_.load(); }

  // The name of one of this engine's locks that the calling thread holds ("writer lock",
  // "projection commit hold"), or nullptr. A thread holds one only inside a call of the
  // engine, so the engine is being called again from inside such a call: from a signal
  // handler that the call's waits ran. Every call that would wait for a lock this thread
  // holds is refused at once with OverloadedError, which says so, instead of waiting for
  // itself.
  const char* lock_held_by_this_thread() const;

  // ---- observation (these answer after close too) ------------------------------
  lifecycle::CounterSnapshot counters() const {
    lifecycle::CounterSnapshot snapshot = counters_.snapshot();
    snapshot.telemetry_records_dropped = telemetry_.records_dropped();
    return snapshot;
  }
  Result<void> set_profiling(bool enabled);
  void set_slow_threshold_ms(uint64_t ms) { slow_threshold_ms_->store(ms); }
  uint64_t slow_threshold_ms() const { return slow_threshold_ms_->load(); }
  bool profiling_enabled() const { return profiling_enabled_->load(); }
  void attach_subscriber(std::shared_ptr<lifecycle::Subscriber> subscriber) {
    subscribers_->attach_persistent(std::move(subscriber));
  }
  // Dispatches (SQLite code name, Error, Failed, Sqlite) for an SQLite failure.
  void emit_sqlite_internal_error(const sql::SqliteError& error) const;
  // A reader's SQLite failure: the event above, then StorageError saying what it means for
  // the database file (damaged, locked, an I/O error...).
  EngineError read_storage_failure(const sql::SqliteError& error) const;

  bool dense_disabled() const { return dense_disabled_.load(); }
  std::optional<std::string> dense_disabled_reason() const;
  uint64_t vector_equivalence_refusal_count() const { return vector_equivalence_refusals_.load(); }


  // ---- telemetry (these answer after close too) ----------------------------------
  // Installs the sink after the database remembers its file, so that every later erasure
  // redacts that file, in this session or a later one (erasure_seams.cc).
  Result<void> enable_telemetry(const std::string& path);
  Result<void> record_feedback(std::string_view query_id, const std::vector<uint64_t>& relevant_ids,
                               const std::vector<uint64_t>& irrelevant_ids, std::string_view label_source) {
    return telemetry_.record_feedback(query_id, relevant_ids, irrelevant_ids, label_source);
  }
  // The query id of the calling thread's last hybrid search recorded since telemetry was
  // enabled; a thread that recorded none gets the engine's last (TelemetrySink::last_query_id).
  std::optional<std::string> last_telemetry_query_id() const { return telemetry_.last_query_id(); }
  TelemetrySink& telemetry() { return telemetry_; }
  // ---- the projection runtime ------------------------------------------------------
  // The background runtime that embeds pending rows (wake, freeze, idle waits, status).
  ProjectionRuntime& projection() const { return *projection_; }
  // The embedder is configured and the dense arm is enabled.
  bool embedder_usable() const { return embedder_ != nullptr && !dense_disabled_.load(); }
  // Embedder events of this engine's life (the mean pin of the projection commit).
  std::vector<EmbedderEvent> embedder_events() const { return projection_->events(); }
  // Pending vector work per kind and whether it can be done (on the writer connection).
  Result<EmbeddingReadiness> read_embedding_readiness();
  // One text through the configured embedder, on the caller's thread, uncentred.
  Result<Vector> embed_text(std::string_view text);

  // ---- identity ------------------------------------------------------------------
  const std::string& path() const { return path_; }
  const EmbedderIdentity& identity() const { return identity_; }
  const SharedEmbedder& embedder() const { return embedder_; }
  uint64_t last_write_cursor() const { return last_write_cursor_.load(); }
  // The write-ahead log's bound and the gate of the engine's own readers.
  WalTruncation& wal_truncation() const { return *wal_truncation_; }
  // The full names of the reader threads.
  const std::vector<std::string>& reader_thread_names() const { return readers_->thread_names(); }

  // ---- writes --------------------------------------------------------------------
  // Validates and commits one batch atomically with consecutive write cursors. Checking an
  // operational record against its collection's schema asks `interruption` every poll
  // interval, holding the writer lock; once it is requested the batch fails with
  // InterruptedError (ClosingError when a close stopped it) and nothing is written.
  Result<WriteReceipt> write(const std::vector<PreparedWrite>& items,
                             const time::Interruption& interruption = time::Interruption::none());

  // ---- projections -----------------------------------------------------------------
  // Declares, changes and drops projections in one transaction; destructive changes of
  // projections not dropped in the same request are refused.
  Result<ProjectionDelta> configure_projections(const std::vector<ProjectionSpec>& specs,
                                                const std::vector<std::string>& drops,
                                                const time::Interruption& interruption = time::Interruption::none());
  // Every declared projection by name, vector ones with their dense readiness.
  Result<std::vector<ProjectionSpec>> read_projections();
  // The runtime's availability and each projection's dense readiness.
  Result<ProjectionRuntimeStatus> read_projection_status();

  // ---- lifecycle and erasure -----------------------------------------------------
  // Moves the current row of a logical id to `to` (engine_transition.cc).
  Result<void> transition(const std::string& id, LifecycleState to, const std::optional<std::string>& reason,
                          const time::Interruption& interruption = time::Interruption::none());
  // Deletes every row carrying the source id, then completes the erasure at rest
  // (erasure_by_source.cc). Once its transaction has committed, it fails only with
  // ErasureIncompleteError, which carries the report. The interruption stops it until its
  // transaction commits (InterruptedError, nothing erased); after that the erasure runs to
  // its end, the report comes back, and the interruption is told that the erasure
  // committed (Interruption::was_committed), so that its caller can report both
  // (interruptible_erasure.h). So for purge, whose error carries no report.
  Result<ExciseReport> erase_source(const std::string& source_id,
                                    const time::Interruption& interruption = time::Interruption::none());
  // Deletes every version of a deleted node and every edge touching it, then completes the
  // erasure at rest (engine_purge.cc).
  Result<void> purge(const std::string& logical_id,
                     const time::Interruption& interruption = time::Interruption::none());
  // Stops the projection runtime from queuing and committing for an erasure, without
  // waiting for the embedding backlog; the runtime goes on when the pause ends
  // (erasure_at_rest.cc).
  Result<ProjectionPause> freeze_projection_for_erasure(
      const time::Interruption& interruption = time::Interruption::none());
  // Redacts outstanding obligations from the telemetry sink and truncates the WAL, holding
  // the engine's own readers out for each attempt of the truncation; each step runs
  // whatever became of the other. Fails only with ErasureIncompleteError, which says what
  // was done and what is still owed (at_rest_shortfall.h). `deleted_rows` says whether the
  // erasure itself deleted anything (the failure details say so). A close waits for it.
  Result<void> complete_erasure_at_rest(std::string_view verb, bool deleted_rows);
  // Test seam: a failure for a step of completion at rest, met in place of its work by
  // every later erasure (none: the steps run as they are).
  void set_at_rest_fault_for_tests(std::function<std::optional<sql::SqliteError>(AtRestStep)> fault);
  // Test seam: told when a call has taken what a signal handler's call on its thread is
  // refused for, before its first look at the handlers: "writer" (configure_projections,
  // its transaction begun) and "commit hold" (erase_source, the projection runtime
  // paused). None: nothing is told.
  void set_lock_taken_for_tests(std::function<void(std::string_view)> taken);
  // Deletes an edge cursor's full-text, vector and (unless kept) terminal rows.
  static Result<void> prune_edge_projection_shadows(sql::Connection& conn, int64_t edge_cursor, bool keep_terminal);

  // ---- reads ---------------------------------------------------------------------
  // The reads and searches take the caller's interruption too: while they wait for their
  // reader they ask it every poll interval (holding none of the engine's locks), and once
  // it is requested the reader's statements stop, its snapshot ends, and the operation
  // fails with InterruptedError.
  //
  // Runs `work` on the next reader thread. Closing, a shut-down pool or an ended worker
  // give ClosingError; an SQLite failure dispatches its error event and gives
  // StorageError; a reply channel closed without an answer gives StorageError; the
  // interruption gives InterruptedError.
  template <class T>
  Result<T> dispatch_read(std::function<sql::SqlResult<T>(ReaderContext&)> work,
                          const time::Interruption& interruption = time::Interruption::none()) {
    if (closing_.load()) return fail(ErrorCode::ClosingError);
    auto answer = readers_->dispatch<sql::SqlResult<T>>(std::move(work), interruption);
    if (!answer) return fail(dispatch_failure_code(answer.error()));
    if (!*answer) return fail(read_storage_failure(answer->error()));
    return std::move(**answer);
  }

  // ---- providers -----------------------------------------------------------------
  // Starts an extractor (or, with `consolidate`, a consolidator) child and handshakes.
  // Its waits on the child end with ClosingError when the engine closes and with
  // InterruptedError when the interruption is requested.
  Result<ProviderSession> provider_session(bool consolidate, const std::vector<std::string>& cmd,
                                           const process::Environment& environment,
                                           const time::Interruption& interruption) const {
    return ProviderSession::start(consolidate ? ProviderTask::Consolidate : ProviderTask::Extract, cmd, environment,
                                  &closing_, interruption);
  }
  // Feeds the documents to an extractor child in chunks and writes what it extracts
  // (engine_ingest.cc). Not atomic: each node and edge batch commits on its own. The child
  // is given `environment`, the caller's copy of the process environment taken at the
  // call (a Python caller takes it with the interpreter lock held), which also gives the
  // PATH the program is looked up on and KORVANE_EXTRACTOR_TIMEOUT_MS.
  Result<IngestWithExtractorReceipt> ingest_with_extractor(
      const std::vector<std::string>& cmd, const std::vector<ExtractDocument>& documents,
      const time::Interruption& interruption = time::Interruption::none(),
      const process::Environment& environment = process::Environment::capture());
  // Sends each axis's cluster of current edges to a consolidator child and applies its
  // verdicts, one transaction per cluster (engine_consolidate.cc). The child's
  // environment as for ingest_with_extractor.
  Result<ConsolidateReceipt> consolidate_with_provider(
      const std::vector<std::string>& cmd, const std::vector<ConsolidateAxis>& axes,
      const time::Interruption& interruption = time::Interruption::none(),
      const process::Environment& environment = process::Environment::capture());

  // Node reads (engine_reads.cc). One entry per requested id, in request order.
  Result<std::optional<NodeRecord>> read_get(const std::string& logical_id, const ReadView& view,
                                            const time::Interruption& interruption = time::Interruption::none());
  Result<std::vector<std::optional<NodeRecord>>> read_get_many(const std::vector<std::string>& logical_ids,
                                                               const ReadView& view,
                                                               const time::Interruption& interruption = time::Interruption::none());
  // Nodes of `kind` whose body matches every predicate; a limit past the largest signed
  // 64-bit value reads as that value.
  Result<std::vector<NodeRecord>> read_list(const std::string& kind, const std::vector<Predicate>& predicates,
                                            uint64_t limit, const ReadView& view,
                                            const time::Interruption& interruption = time::Interruption::none());
  Result<std::vector<NodeRecord>> read_list_filter(const std::string& kind, const Filter& filter, uint64_t limit,
                                                   const ReadView& view,
                                                   const time::Interruption& interruption = time::Interruption::none());
  // A page of an operational collection's mutations after `after_id`, in id order.
  Result<std::vector<OpStoreRow>> read_collection_dispatch(const std::string& collection,
                                                           std::optional<int64_t> after_id, uint64_t limit,
                                                           const time::Interruption& interruption = time::Interruption::none());
  Result<std::vector<OpStoreRow>> read_collection(const std::string& collection, std::optional<int64_t> after_id,
                                                  uint64_t limit,
                                                  const time::Interruption& interruption = time::Interruption::none()) {
    return read_collection_dispatch(collection, after_id, limit, interruption);
  }
  Result<std::vector<OpStoreRow>> read_mutations(const std::string& collection, std::optional<int64_t> after_id,
                                                 uint64_t limit,
                                                 const time::Interruption& interruption = time::Interruption::none()) {
    return read_collection_dispatch(collection, after_id, limit, interruption);
  }
  // Nodes whose validity window began or ended after `since` and at or before the view
  // instant.
  Result<std::vector<BoundaryCrossing>> crossed_boundary_since(int64_t since, const ReadView& view,
                                                              const time::Interruption& interruption = time::Interruption::none());

  // ---- search (engine_search.cc) ------------------------------------------------
  // A query longer than kMaxSearchQueryBytes (64 KiB of UTF-8) is refused by every search
  // with InvalidArgumentError "search query must be at most 65536 bytes; got {n}".
  Result<SearchResult> search_reranked_view_with_limit(const HybridSearchRequest& request,
                                                       const time::Interruption& interruption = time::Interruption::none());
  Result<SearchResult> search_reranked_with_explain(const HybridSearchRequest& request,
                                                    const time::Interruption& interruption = time::Interruption::none());
  Result<std::pair<SearchResult, GraphFrontierStats>> search_inner_with_stats(
      const HybridSearchRequest& request, const time::Interruption& interruption = time::Interruption::none());
  Result<SearchResult> search_text_only_view_with_limit(std::string_view query, const ReadView& view, uint64_t limit,
                                                        const time::Interruption& interruption = time::Interruption::none());
  Result<SearchResult> search_projected_text_with_limit(std::string_view query, std::string_view name,
                                                        const SearchFilter* filter, const ReadView& view,
                                                        uint64_t limit,
                                                        const time::Interruption& interruption = time::Interruption::none());
  // ---- graph reads (engine_graph.cc) ---------------------------------------------
  Result<std::vector<NodeRecord>> graph_neighbors(std::string_view logical_id, uint32_t depth,
                                                  TraversalDirection direction, const ReadView& view,
                                                  const time::Interruption& interruption = time::Interruption::none());
  Result<SearchExpandResult> search_expand_with_limit(std::string_view query, const SearchFilter* filter,
                                                      uint32_t depth, uint64_t limit,
                                                      const time::Interruption& interruption = time::Interruption::none());

  // Runs `work` on the next reader thread and hands its answer back untranslated;
  // ClosingError when closing or when the pool cannot take the request, StorageError
  // when the reply channel closes without an answer. `meanwhile` runs on the calling
  // thread while the request is queued or running (ReaderWorkerPool::dispatch).
  template <class Answer>
  Result<Answer> dispatch_to_reader(std::function<Answer(ReaderContext&)> work,
                                    const time::Interruption& interruption = time::Interruption::none(),
                                    const std::function<void()>& meanwhile = nullptr) {
    if (closing_.load()) return fail(ErrorCode::ClosingError);
    auto answer = readers_->dispatch<Answer>(std::move(work), interruption, meanwhile);
    if (!answer) return fail(dispatch_failure_code(answer.error()));
    return std::move(*answer);
  }

  // ---- the writer ----------------------------------------------------------------
  // The writer mutex, held by the calling thread and marked as held by it.
  class WriterLock {
   public:
    static constexpr const char* kName = "writer lock";

   private:
    friend class Engine;
    explicit WriterLock(std::mutex& mutex) : lock_(mutex), mark_(&mutex, kName) {}
    std::unique_lock<std::mutex> lock_;
    sync::HeldLockMark mark_;
  };

  // Takes the writer mutex, waiting as long as needed; OverloadedError at once when the
  // calling thread holds it already (lock_held_by_this_thread).
  Result<WriterLock> lock_writer();

  // Runs `work` with the writer connection under the writer mutex; ClosingError once
  // close has taken the connection, OverloadedError as lock_writer.
  template <class T>
  Result<T> with_writer(const std::function<Result<T>(sql::Connection&)>& work) {
    auto lock = lock_writer();
    if (!lock) return std::unexpected(lock.error());
    if (!writer_) return fail(ErrorCode::ClosingError);
    return work(*writer_);
  }

 private:
  struct OpenParts;
  explicit Engine(OpenParts&& parts);

  // Under the writer mutex, before a change: ClosingError once close has taken the
  // writer, StorageError when the database file was moved or deleted while open.
  Result<void> writer_ready_for_change();

  // OverloadedError when the calling thread holds `lock` already (one of the engine's
  // locks, marked with sync::HeldLockMark).
  static Result<void> refuse_if_held_here(const void* lock);

  // The interruption that a call's waits and statements ask: the caller's, or a close
  // left to the calls in progress (see close()).
  time::Interruption call_interruption(const time::Interruption& caller) const {
    return time::Interruption(caller, [this] { return close_deferred_.load(); });
  }
  // The error of a call that its call_interruption stopped: ClosingError when a close
  // stopped it, else InterruptedError.
  ErrorCode stopped_call_code() const {
    return close_deferred_.load() ? ErrorCode::ClosingError : ErrorCode::InterruptedError;
  }
  // Made first in every call that asks its interruption while holding one of the
  // engine's locks, so that it ends last: it then runs the close that close() left to the
  // call, once the calling thread holds none of them.
  class DeferredCloseScope {
   public:
    explicit DeferredCloseScope(Engine& engine) : engine_(engine) {}
    DeferredCloseScope(const DeferredCloseScope&) = delete;
    DeferredCloseScope& operator=(const DeferredCloseScope&) = delete;
    ~DeferredCloseScope();

   private:
    Engine& engine_;
  };

  // Waits for the projection commit in progress and keeps further ones out until the
  // hold ends, so a transaction on the writer never races them; ClosingError when the
  // engine closes first, InterruptedError when the interruption is requested first
  // (erasure_seams.cc).
  Result<ProjectionCommitHold> hold_projection_commits(const time::Interruption& interruption);
  // What erasure needs of the telemetry files (telemetry/engine_telemetry.cc).
  // Redacts `erased` (the ids of it that have the form of stable ids) from every
  // remembered file and from the installed sink's file, each once, rewriting only a file
  // that carries the database's mark (telemetry_mark.h), and holding the sink mutex only
  // to see which file the sink writes to; then forgets the remembered files found gone, no
  // longer regular files, or holding erased ids without the mark (said on the standard
  // error), other than the installed sink's. With nothing to redact, only what a crash in
  // a redaction left beside a file is finished.
  TelemetryRedaction redact_telemetry_files(const RememberedTelemetryFiles& remembered,
                                            const ErasedIdSet& erased);
  // Says once on the standard error which remembered paths were dropped as naming no file
  // the engine wrote telemetry to.
  void warn_forgotten_telemetry_files(const std::vector<std::string>& dropped) const;
  // Says on the standard error which files an erasure left, holding erased ids, for want
  // of the database's mark.
  void warn_unmarked_telemetry_files(const std::vector<std::string>& files) const;
  // Drops remembered telemetry files, keeping one that a sink installed after
  // `installation` is attached to.
  void forget_telemetry_files(const std::vector<std::string>& files, uint64_t installation);
  // The steps of completion at rest: nothing when done, else what the error says of them.
  std::optional<std::string> redact_owed_telemetry(std::string_view verb, bool deleted_rows);
  std::optional<std::string> truncate_log_after_erasure(bool deleted_rows);
  // One "PRAGMA wal_checkpoint(TRUNCATE)" attempt of completion at rest; on failure,
  // `failure` says why.
  Result<bool> erasure_checkpoint_attempt(int attempt, uint64_t* log_frames, AtRestFailure* failure);
  // The test seam's failure for `step`, in place of `work`'s result.
  std::optional<sql::SqliteError> at_rest_fault(AtRestStep step) const;
  void lock_taken_for_tests(std::string_view what) const;
  template <class Work>
  auto at_rest_fault_or(AtRestStep step, Work&& work) -> decltype(work()) {
    if (auto fault = at_rest_fault(step)) return std::unexpected(std::move(*fault));
    return work();
  }

  // Between an erasure's commit and the end of its completion at rest: close waits for
  // it before it takes the writer, so a committed erasure always completes (under the
  // writer mutex; made while the erasure's transaction holds it).
  class ErasureCompletion {
   public:
    explicit ErasureCompletion(Engine& engine);
    ErasureCompletion(const ErasureCompletion&) = delete;
    ErasureCompletion& operator=(const ErasureCompletion&) = delete;
    ~ErasureCompletion();

   private:
    Engine& engine_;
  };

  // Fields in declaration order (also the order in which a drop releases them).
  process::OwningProcess owner_;
  std::string path_;
  std::mutex lock_mutex_;
  LockFile lock_file_;
  // Shared with the log bound, whose truncations keep the engine's writes out with it.
  const std::shared_ptr<std::mutex> writer_mutex_;
  std::optional<sql::Connection> writer_;
  std::unique_ptr<ReaderWorkerPool> readers_;
  std::unique_ptr<ProjectionRuntime> projection_;
  lifecycle::Counters counters_;
  std::shared_ptr<lifecycle::SubscriberRegistry> subscribers_;
  std::shared_ptr<std::atomic<bool>> profiling_enabled_;
  std::shared_ptr<std::atomic<uint64_t>> slow_threshold_ms_;
  SharedEmbedder embedder_;
  EmbedderIdentity identity_;
  // The open's copy of the environment: what a search's first reranking reads when its
  // caller gives no copy of its own.
  std::shared_ptr<const process::Environment> environment_;
  // The tuning switches' node lexical row limit (perf_search_limit_override), read at open.
  std::optional<uint64_t> perf_search_limit_;
  std::shared_ptr<WalAttributionCollector> wal_attribution_;
  std::shared_ptr<WalTruncation> wal_truncation_;
  lifecycle::ProfileContexts profile_contexts_;
  mutable std::mutex dense_disabled_reason_mutex_;
  std::optional<std::string> dense_disabled_reason_;
  TelemetrySink telemetry_;

  std::atomic<uint64_t> last_write_cursor_{0};
  uint64_t mutation_cap_ = kMutationCap;
  std::atomic<uint64_t> vector_equivalence_refusals_{0};
  std::atomic<bool> closing_{false};
  // Set (for good) by a close() that could not wait for the locks its own thread holds;
  // the calls in progress stop, and the one holding them closes the engine when it ends
  // (DeferredCloseScope).
  std::atomic<bool> close_deferred_{false};
  std::atomic<bool> dense_disabled_{false};
  // Held for the whole of close, so a racing close returns only after the first has
  // ended every engine thread and released the lock file.
  std::mutex close_mutex_;
  // Set when an erasure's truncation of the log failed, cleared when one succeeds: the
  // log may hold erased pages, which close then names when it cannot merge the log.
  std::atomic<bool> erased_pages_in_log_{false};
  // Erasures between their commit and the end of their completion at rest, under the
  // writer mutex; close waits on the condition until there is none.
  uint64_t erasures_completing_ = 0;
  std::condition_variable erasure_completed_;
  mutable std::mutex at_rest_fault_mutex_;
  std::function<std::optional<sql::SqliteError>(AtRestStep)> at_rest_fault_;
  std::function<void(std::string_view)> lock_taken_;  // under at_rest_fault_mutex_
};

}  // namespace korvane
