#include "engine/projection/projection_runtime.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "engine/store/connection_setup.h"
#include "engine/projection/embedding_jobs.h"
#include "engine/engine_error.h"
#include "engine/projection/pending_projection.h"
#include "engine/projection/projection_commit.h"
#include "engine/projection/projection_cursor.h"
#include "engine/store/read_view.h"
#include "engine/store/storage_failure.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"
#include "platform/bert/compute_pool.h"
#include "platform/text/json_unescape.h"

namespace korvane {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// ---- dispatcher ----------------------------------------------------------------------

struct Selection {
  std::vector<ProjectionJob> jobs;
  bool failed = false;
};

Selection select_pending_rows(sql::Connection& conn, ProjectionRuntimeShared& shared,
                              const std::set<int64_t>& known, uint64_t room) {
  Selection out;
  auto cursor = load_projection_cursor(conn);
  if (!cursor) {
    out.failed = true;
    return out;
  }
  const uint64_t limit = std::min<uint64_t>(saturating_add(known.size(), room), ProjectionRuntimeShared::kMaxRowsPerQuery);
  std::optional<WalAttributionActivity> activity;
  if (shared.wal_attribution && shared.wal_attribution->enabled()) {
    shared.wal_attribution->set(WalRole::ProjectionDispatcher, 0, true, wal_phase::kSnapshotAcquired);
    activity.emplace(shared.wal_attribution, WalRole::ProjectionDispatcher, 0);
  }
  auto stmt = conn.prepare_cached(pending_projection_rows_sql(limit));
  if (!stmt) {
    out.failed = true;
    return out;
  }
  std::set<int64_t> abandoned;
  {
    std::lock_guard lock(shared.commit_failures_mutex);
    abandoned = shared.abandoned;
  }
  // Rows already queued or set aside fill whole pages when there are many of them, so
  // the query pages on past the last row seen until it finds new rows or runs out.
  int64_t after = static_cast<int64_t>(std::min<uint64_t>(*cursor, std::numeric_limits<int64_t>::max()));
  const int64_t clock = read_query_clock();
  while (out.jobs.size() < room) {
    if (!stmt->reset() || !stmt->bind_int64(1, after) || !stmt->bind_int64(2, clock)) {
      out.failed = true;
      out.jobs.clear();
      return out;
    }
    uint64_t rows = 0;
    while (out.jobs.size() < room) {
      auto row = stmt->step();
      if (!row) {
        out.failed = true;
        out.jobs.clear();
        return out;
      }
      if (!*row) break;
      ++rows;
      const int64_t write_cursor = stmt->column_int64(0);
      after = std::max(after, write_cursor);
      if (known.contains(write_cursor) || abandoned.contains(write_cursor)) continue;
      std::string body = stmt->column_text(2);
      if (auto decoded = text::json_unescaped(body)) body = std::move(*decoded);
      out.jobs.push_back(ProjectionJob{stmt->column_text(1), std::move(body), write_cursor});
    }
    if (rows < limit) break;  // the last page
  }
  return out;
}

// A runtime thread's connection, opened inside the readers' gate: its first reads (the
// journal mode, the schema, the vector table's definition) take a snapshot of the log
// like any query, and a thread that the system suspends in one of them would pin the log
// while an erasure checkpoints it. With a `dimension`, the vector table is also made
// ready for the worker's commits.
sql::SqlResult<sql::Connection> open_gated_connection(ProjectionRuntimeShared& shared,
                                                      std::optional<uint32_t> dimension = std::nullopt) {
  auto pass = shared.enter_reader_gate();
  auto conn = open_runtime_connection(shared.path);
  if (!conn || !dimension) return conn;
  if (auto ready = ensure_vector_partition(*conn, *dimension); !ready) return std::unexpected(ready.error());
  return conn;
}

void dispatcher_body(const std::shared_ptr<ProjectionRuntimeShared>& shared_ptr, uint64_t index) {
  ProjectionRuntimeShared& shared = *shared_ptr;
  auto conn = open_gated_connection(shared);
  if (!conn) return;
  if (shared.wal_attribution) shared.wal_attribution->register_connection(WalRole::ProjectionDispatcher, index);
  const bool has_embedder = shared.embedder != nullptr;

  while (true) {
    std::set<int64_t> known;
    uint64_t room = 1;
    {
      std::unique_lock lock(shared.state_mutex);
      shared.state_changed.wait(lock, [&] {
        const ProjectionRuntimeState& s = shared.state;
        return s.shutdown || (s.new_work && s.freezes == 0 &&
                              saturating_add(s.in_flight, s.queued) < ProjectionRuntimeShared::kMaxQueuedOrInFlight);
      });
      if (shared.state.shutdown) return;
      shared.state.new_work = false;
      shared.state.selecting = has_embedder;
      known = shared.state.cursors;
      const uint64_t busy = saturating_add(shared.state.in_flight, shared.state.queued);
      room = std::max<uint64_t>(1, saturating_sub(ProjectionRuntimeShared::kMaxQueuedOrInFlight, busy));
    }
    if (!has_embedder) continue;

    Selection selection = [&] {
      auto pass = shared.enter_reader_gate();
      return select_pending_rows(*conn, shared, known, room);
    }();
    if (selection.failed || selection.jobs.empty()) {
      std::lock_guard lock(shared.state_mutex);
      if (selection.failed) shared.state.new_work = false;
      shared.state.selecting = false;
      shared.announce_state_change();
      continue;
    }
    {
      std::lock_guard lock(shared.state_mutex);
      shared.state.selecting = false;
      shared.state.queued = saturating_add(shared.state.queued, selection.jobs.size());
      for (const ProjectionJob& job : selection.jobs) shared.state.cursors.insert(job.write_cursor);
      shared.state.new_work = true;
      shared.announce_state_change();
    }
    {
      std::lock_guard lock(shared.jobs_mutex);
      for (ProjectionJob& job : selection.jobs) shared.jobs.push_back(std::move(job));
      shared.jobs_available.notify_all();
    }
  }
}

// ---- worker ----------------------------------------------------------------------------

// Takes up to 16 jobs; empty when the runtime stops with an empty queue.
std::vector<ProjectionJob> take_jobs(ProjectionRuntimeShared& shared) {
  std::unique_lock jobs_lock(shared.jobs_mutex);
  while (shared.jobs.empty()) {
    {
      std::lock_guard lock(shared.state_mutex);
      if (shared.state.shutdown) return {};
    }
    shared.jobs_available.wait(jobs_lock);
  }
  std::vector<ProjectionJob> taken;
  while (!shared.jobs.empty() && taken.size() < ProjectionRuntimeShared::kMaxJobsPerBatch) {
    taken.push_back(std::move(shared.jobs.front()));
    shared.jobs.pop_front();
  }
  std::lock_guard lock(shared.state_mutex);
  shared.state.queued = saturating_sub(shared.state.queued, taken.size());
  shared.state.in_flight = saturating_add(shared.state.in_flight, taken.size());
  shared.announce_state_change();
  return taken;
}

// Runs task(i) for every i in [0, count), up to `lanes` at once: on the calling worker
// and on lane threads of its own, which end with the call. A fault of a task stops the
// lanes from taking more and is rethrown once every lane has stopped.
template <class Task>
void run_in_lanes(size_t count, size_t lanes, Task&& task) {
  std::atomic<size_t> next{0};
  std::mutex fault_mutex;
  std::exception_ptr fault;
  auto stop_with = [&](std::exception_ptr error) {
    std::lock_guard lock(fault_mutex);
    if (!fault) fault = std::move(error);
    next.store(count);
  };
  auto lane = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
    } catch (...) {
      stop_with(std::current_exception());
    }
  };
  std::vector<std::thread> threads;
  try {
    while (threads.size() + 1 < std::min(lanes, count)) threads.emplace_back(lane);
  } catch (...) {
    stop_with(std::current_exception());  // the worker's guard commits the batch as a panic
  }
  lane();
  for (std::thread& t : threads) t.join();
  if (fault) std::rethrow_exception(fault);
}

// The order in which a worker's lanes take its jobs: the longest texts first, so that what
// is left when the lanes run out of work is short and no lane waits long on the last one.
std::vector<size_t> longest_first(const std::vector<ProjectionJob>& jobs) {
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return jobs[a].body.size() > jobs[b].body.size(); });
  return order;
}

// The parts of a worker's batch on the batch path: runs of its jobs in longest-first
// order, each closed once its texts reach kPartBytes (about as many tokens as the
// encoder's products take in one block of rows, past which a larger call is no cheaper
// per text). The lanes take the parts one at a time, the largest first, so that they
// finish together instead of waiting on the slowest of a few equal shares.
constexpr size_t kPartBytes = 512;

std::vector<std::vector<size_t>> batch_parts(const std::vector<ProjectionJob>& jobs) {
  std::vector<std::vector<size_t>> parts;
  size_t bytes = kPartBytes;
  for (size_t i : longest_first(jobs)) {
    if (bytes >= kPartBytes) {
      parts.emplace_back();
      bytes = 0;
    }
    parts.back().push_back(i);
    bytes += jobs[i].body.size();
  }
  return parts;
}

// One embed_batch call for a part of the worker's jobs (their indices); nothing when it
// cannot be used.
std::optional<std::vector<ProjectionOutcome>> embed_part_as_batch(ProjectionRuntimeShared& shared,
                                                                  const std::vector<ProjectionJob>& jobs,
                                                                  const std::vector<size_t>& part) {
  std::vector<std::string> texts;
  texts.reserve(part.size());
  for (size_t i : part) texts.push_back(jobs[i].body);
  const uint64_t limit_ms = shared.embed_timeout_ms > std::numeric_limits<int64_t>::max() / part.size()
                                ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                : shared.embed_timeout_ms * part.size();
  std::expected<std::vector<Vector>, EmbedderError> vectors = std::unexpected(EmbedderError::timeout());
  {
    std::lock_guard gate(shared.embed_gate);
    // Stopped while waiting for the gate: the jobs stay pending for the next open.
    if (shared.shutdown_requested()) return std::vector<ProjectionOutcome>(part.size(), ProjectionOutcome::skipped());
    if (shared.wedged.load() || shared.too_many_abandoned_calls()) {
      shared.wedged.store(true);
      return std::nullopt;
    }
    AwaitedCall awaited(shared);
    vectors = embed_batch_with_watchdog(shared.embedder, std::move(texts),
                                        std::chrono::milliseconds(static_cast<int64_t>(limit_ms)),
                                        shared.live_watchdogs, shared.embed_call_threads);
  }
  if (!vectors || vectors->size() != part.size()) return std::nullopt;
  std::vector<ProjectionOutcome> outcomes;
  for (size_t n = 0; n < part.size(); ++n) {
    if ((*vectors)[n].size() != shared.identity.dimension) return std::nullopt;
    const ProjectionJob& job = jobs[part[n]];
    outcomes.push_back(ProjectionOutcome::embedded(job.kind, encode_vector_bytes((*vectors)[n]), job.write_cursor));
  }
  return outcomes;
}

// The batch path: the worker's jobs in a few embed_batch calls, parts of its batch taken
// by its lanes side by side, each call on its lane's share of the cores; nothing when one
// of the calls cannot be used.
std::optional<std::vector<ProjectionOutcome>> embed_as_batch(ProjectionRuntimeShared& shared,
                                                             const std::vector<ProjectionJob>& jobs) {
  const std::vector<std::vector<size_t>> parts = batch_parts(jobs);
  std::vector<std::optional<std::vector<ProjectionOutcome>>> results(parts.size());
  run_in_lanes(parts.size(), shared.embed_lanes,
               [&](size_t part) { results[part] = embed_part_as_batch(shared, jobs, parts[part]); });
  std::vector<ProjectionOutcome> outcomes(jobs.size());
  for (size_t part = 0; part < parts.size(); ++part) {
    if (!results[part]) return std::nullopt;
    for (size_t n = 0; n < parts[part].size(); ++n) outcomes[parts[part][n]] = std::move((*results[part])[n]);
  }
  return outcomes;
}

// The single path: one job per embedder call, up to embed_lanes jobs at once, the longest
// texts first.
std::vector<ProjectionOutcome> embed_one_by_one(ProjectionRuntimeShared& shared, const std::vector<ProjectionJob>& jobs) {
  std::vector<ProjectionOutcome> outcomes(jobs.size());
  const std::vector<size_t> order = longest_first(jobs);
  run_in_lanes(jobs.size(), shared.embed_lanes, [&](size_t n) {
    const size_t i = order[n];
    outcomes[i] = run_projection_job(shared, jobs[i]);
  });
  return outcomes;
}

std::vector<ProjectionOutcome> produce_outcomes(ProjectionRuntimeShared& shared, const std::vector<ProjectionJob>& jobs) {
  if (shared.embedder && jobs.size() > 1 && !shared.wedged.load() && shared.batch_embedding) {
    if (auto outcomes = embed_as_batch(shared, jobs)) return std::move(*outcomes);
  }
  return embed_one_by_one(shared, jobs);
}

void report_commit_error(ProjectionRuntimeShared& shared, const sql::SqliteError& error) {
  {
    std::lock_guard lock(shared.commit_failures_mutex);
    shared.last_commit_failure = storage_condition(error, shared.path, error.system_errno);
  }
  lifecycle::LifecycleEvent event;
  event.surface = lifecycle::EventSurface::Error;
  event.phase = lifecycle::EventPhase::Failed;
  if (error.code != sql::SqliteError::kNotSqlite) {
    event.source = lifecycle::EventSource::Sqlite;
    event.code = sqlite_code_name(error.code);
  } else {
    event.source = lifecycle::EventSource::Engine;
    event.code = error_code_name(ErrorCode::StorageError);
  }
  try {
    if (shared.subscribers) shared.subscribers->dispatch(event);
  } catch (...) {
  }
}

std::string describe_commit_error(const sql::SqliteError& error) {
  std::string text = error.code != sql::SqliteError::kNotSqlite ? std::string(sqlite_code_name(error.code)) : "error";
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

// Another connection or process holding the write lock passes; so may a database file
// moved away while open (nothing commits until it is back, and no row counts as failed).
bool is_transient(const sql::SqliteError& error) {
  if (error.code == sql::SqliteError::kNotSqlite) return false;
  const int primary = error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || error.code == SQLITE_READONLY_DBMOVED;
}

// Sleeps for `delay` unless the runtime stops first; false when it stops.
bool sleep_unless_stopping(ProjectionRuntimeShared& shared, std::chrono::milliseconds delay) {
  std::unique_lock lock(shared.state_mutex);
  return !shared.state_changed.wait_for(lock, delay, [&] { return shared.state.shutdown; });
}

// Commits the outcomes. A busy or locked database (a backup, a shell holding the write
// lock), or a database file moved away while open, is waited out: each failed attempt
// is reported and followed by a growing pause, until the commit goes through, fails for
// another reason, or the runtime stops.
sql::SqlResult<void> commit_until_not_busy(sql::Connection& conn, ProjectionRuntimeShared& shared, uint64_t index,
                                           const std::vector<ProjectionOutcome>& outcomes, bool use_fault_seam) {
  std::chrono::milliseconds delay = ProjectionRuntimeShared::kBusyRetryFirst;
  while (true) {
    auto committed = commit_projection_outcomes(conn, outcomes, shared, index, use_fault_seam);
    if (committed || !is_transient(committed.error())) return committed;
    report_commit_error(shared, committed.error());
    if (!sleep_unless_stopping(shared, delay)) return committed;
    delay = std::min(delay * 2, ProjectionRuntimeShared::kBusyRetryMax);
  }
}

// A commit that keeps failing for the same cursors would be retried at once, forever.
// After a few consecutive failures the batch's rows are committed as failed with the
// error in their failure record; when even that fails they are set aside for the rest
// of this runtime's life (they stay pending for the next open).
void handle_commit_failure(sql::Connection& conn, ProjectionRuntimeShared& shared, uint64_t index,
                           const std::vector<ProjectionJob>& jobs, const sql::SqliteError& error) {
  bool give_up = false;
  {
    std::lock_guard lock(shared.commit_failures_mutex);
    for (const ProjectionJob& job : jobs) {
      uint32_t& n = shared.commit_failures[job.write_cursor];
      if (++n >= ProjectionRuntimeShared::kMaxCommitAttempts) give_up = true;
    }
  }
  if (!give_up) return;
  std::vector<ProjectionOutcome> failed;
  for (const ProjectionJob& job : jobs) {
    failed.push_back(ProjectionOutcome::failed("StorageError", job.write_cursor, describe_commit_error(error)));
  }
  // The test seam that fails commits does not apply to the failure record.
  auto recorded = commit_until_not_busy(conn, shared, index, failed, /*use_fault_seam=*/false);
  std::lock_guard lock(shared.commit_failures_mutex);
  for (const ProjectionJob& job : jobs) {
    shared.commit_failures.erase(job.write_cursor);
    // Stopped while the database was busy: the rows simply stay pending.
    if (!recorded && !is_transient(recorded.error())) shared.abandoned.insert(job.write_cursor);
  }
}

// Empties the queue; the rows of the dropped jobs stay pending.
void drop_queued_jobs(ProjectionRuntimeShared& shared) {
  std::lock_guard lock(shared.jobs_mutex);
  {
    std::lock_guard state(shared.state_mutex);
    for (const ProjectionJob& job : shared.jobs) shared.state.cursors.erase(job.write_cursor);
    shared.state.queued = saturating_sub(shared.state.queued, shared.jobs.size());
    shared.announce_state_change();
  }
  shared.jobs.clear();
  shared.jobs_available.notify_all();
}

void finish_batch(ProjectionRuntimeShared& shared, const std::vector<ProjectionJob>& jobs) {
  std::lock_guard lock(shared.state_mutex);
  shared.state.in_flight = saturating_sub(shared.state.in_flight, jobs.size());
  for (const ProjectionJob& job : jobs) shared.state.cursors.erase(job.write_cursor);
  if (!shared.state.shutdown) shared.state.new_work = true;
  shared.announce_state_change();
}

void process_batch(sql::Connection& conn, ProjectionRuntimeShared& shared, uint64_t index,
                   const std::vector<ProjectionJob>& jobs) {
  sql::SqlResult<void> committed;
  bool faulted = false;
  try {
    std::vector<ProjectionOutcome> outcomes = produce_outcomes(shared, jobs);
    committed = commit_until_not_busy(conn, shared, index, outcomes, /*use_fault_seam=*/true);
  } catch (...) {
    faulted = true;
  }
  if (faulted) {
    std::vector<ProjectionOutcome> panics;
    for (const ProjectionJob& job : jobs) {
      panics.push_back(ProjectionOutcome::failed(std::string(kFailurePanic), job.write_cursor));
    }
    committed = commit_until_not_busy(conn, shared, index, panics, /*use_fault_seam=*/false);
  }
  if (!committed && is_transient(committed.error())) {
    // Stopped while the database was busy (already reported): the rows stay pending.
  } else if (!committed) {
    report_commit_error(shared, committed.error());
    handle_commit_failure(conn, shared, index, jobs, committed.error());
  } else {
    // Commits go through again: the rows set aside are tried again.
    std::lock_guard lock(shared.commit_failures_mutex);
    if (!shared.commit_failures.empty()) {
      for (const ProjectionJob& job : jobs) shared.commit_failures.erase(job.write_cursor);
    }
    shared.last_commit_failure.reset();
    shared.abandoned.clear();
  }
}

void worker_body(const std::shared_ptr<ProjectionRuntimeShared>& shared_ptr, uint64_t index) {
  ProjectionRuntimeShared& shared = *shared_ptr;
  auto conn = open_gated_connection(shared, shared.identity.dimension);
  if (!conn) return;
  if (shared.wal_attribution) shared.wal_attribution->register_connection(WalRole::ProjectionWorker, index);
  while (true) {
    std::vector<ProjectionJob> jobs = take_jobs(shared);
    if (jobs.empty()) return;
    try {
      process_batch(*conn, shared, index, jobs);
    } catch (...) {
      // Nothing may end the thread with the batch's counts still held.
    }
    finish_batch(shared, jobs);
    if (shared.wal_truncation) shared.wal_truncation->keep_under_bound_when_writer_free(*conn);
  }
}

}  // namespace

ProjectionOutcome ProjectionOutcome::embedded(std::string kind, std::vector<uint8_t> bytes, int64_t cursor) {
  ProjectionOutcome out;
  out.type = Type::Embedded;
  out.kind = std::move(kind);
  out.quantize_input = bytes;
  out.embedding = std::move(bytes);
  out.write_cursor = cursor;
  return out;
}

ProjectionOutcome ProjectionOutcome::failed(std::string code, int64_t cursor, std::string detail) {
  ProjectionOutcome out;
  out.type = Type::Failed;
  out.failure_code = std::move(code);
  out.failure_detail = std::move(detail);
  out.write_cursor = cursor;
  return out;
}

void projection_dispatcher_loop(const std::shared_ptr<ProjectionRuntimeShared>& shared, uint64_t index) {
  try {
    dispatcher_body(shared, index);
  } catch (...) {
    // The dispatcher ends; the runtime queues no more work until the next open.
  }
}

void projection_worker_loop(const std::shared_ptr<ProjectionRuntimeShared>& shared, uint64_t index) {
  try {
    worker_body(shared, index);
  } catch (...) {
  }
}

ProjectionRuntime::ProjectionRuntime(std::string path, SharedEmbedder embedder, EmbedderIdentity identity,
                                     bool mean_pinned, std::shared_ptr<lifecycle::SubscriberRegistry> subscribers,
                                     std::shared_ptr<WalAttributionCollector> wal_attribution,
                                     std::shared_ptr<WalTruncation> wal_truncation, bool batch_embedding)
    : shared_(std::make_shared<ProjectionRuntimeShared>()) {
  shared_->batch_embedding = batch_embedding;
  shared_->path = std::move(path);
  shared_->embedder = std::move(embedder);
  shared_->identity = std::move(identity);
  shared_->subscribers = std::move(subscribers);
  shared_->wal_attribution = std::move(wal_attribution);
  shared_->wal_truncation = std::move(wal_truncation);
  if (is_default_embedder(shared_->identity) && !mean_pinned) {
    shared_->mean_accumulator.emplace(shared_->identity.dimension);
  }
  // Calls of one thread each (one short text per call, or a part of a batch), as many at
  // once as there are CPUs, held there by the gate. Either worker may use them all: while
  // one commits its batch or waits for the next, the other's calls take the idle CPUs
  // (with a half each, a fifth of the cores sat idle at those times).
  const size_t slots = 2 * std::max<size_t>(1, bert::available_cpus() / 2);
  shared_->embed_lanes = slots;
  shared_->embed_call_threads = 1;
  shared_->embed_gate.set_capacity(slots);
  auto shared = shared_;
  dispatcher_.emplace([shared] { projection_dispatcher_loop(shared, 0); });
  workers_.emplace_back([shared] { projection_worker_loop(shared, 0); });
  workers_.emplace_back([shared] { projection_worker_loop(shared, 1); });
}

ProjectionRuntime::~ProjectionRuntime() { stop(); }

void ProjectionRuntime::notify_new_work() {
  std::lock_guard lock(shared_->state_mutex);
  shared_->state.new_work = true;
  shared_->announce_state_change();
}

void ProjectionRuntime::set_frozen(bool frozen) {
  std::lock_guard lock(shared_->state_mutex);
  if (frozen) {
    ++shared_->state.freezes;
  } else {
    if (shared_->state.freezes > 0) --shared_->state.freezes;
    shared_->state.new_work = true;
  }
  shared_->announce_state_change();
}

void ProjectionRuntime::stop() {
  {
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->state.shutdown) {
      shared_->state.new_work = false;
      shared_->state.shutdown = true;
    }
    shared_->announce_state_change();
  }
  drop_queued_jobs(*shared_);
  {
    std::lock_guard lock(dispatcher_mutex_);
    if (dispatcher_ && dispatcher_->joinable()) dispatcher_->join();
    dispatcher_.reset();
  }
  {
    std::lock_guard lock(workers_mutex_);
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }
}

std::optional<ProjectionCommitHold> ProjectionRuntime::hold_commits(const time::Interruption& interruption) {
  std::unique_lock hold(shared_->commit_lock, std::defer_lock);
  // A commit lasts at most one batch, but a stop or an interruption must not wait for it.
  auto next_poll = std::chrono::steady_clock::now() + time::Interruption::kPollInterval;
  while (!hold.try_lock_for(std::chrono::milliseconds(20))) {
    {
      std::lock_guard lock(shared_->state_mutex);
      if (shared_->state.shutdown) return std::nullopt;
    }
    if (std::chrono::steady_clock::now() < next_poll) continue;
    if (interruption.requested()) return std::nullopt;
    next_poll = std::chrono::steady_clock::now() + time::Interruption::kPollInterval;
  }
  return ProjectionCommitHold(std::move(hold));
}

std::optional<ProjectionPause> ProjectionRuntime::pause(const time::Interruption& interruption) {
  set_frozen(true);
  drop_queued_jobs(*shared_);
  auto hold = hold_commits(interruption);
  if (!hold) {
    set_frozen(false);
    return std::nullopt;
  }
  return ProjectionPause(this, std::move(*hold));
}

ProjectionPause::ProjectionPause(ProjectionRuntime* runtime, ProjectionCommitHold hold)
    : runtime_(runtime), hold_(std::move(hold)) {}

ProjectionPause::ProjectionPause(ProjectionPause&& other) noexcept
    : runtime_(std::exchange(other.runtime_, nullptr)), hold_(std::move(other.hold_)) {}

ProjectionPause::~ProjectionPause() {
  hold_.release();
  if (runtime_) runtime_->set_frozen(false);
}

namespace {

// One slice of a wait on the runtime's state: until it changes, the deadline or one poll
// interval, whichever comes first; then the interruption is asked with the state lock
// released (its check may take other locks). False when it is requested.
bool wait_slice(ProjectionRuntimeShared& shared, std::unique_lock<std::mutex>& lock,
                std::chrono::steady_clock::time_point deadline, const time::Interruption& interruption) {
  const auto slice_end = std::chrono::steady_clock::now() + time::Interruption::kPollInterval;
  shared.state_changed.wait_until(lock, std::min(deadline, slice_end));
  lock.unlock();
  const bool requested = interruption.requested();
  lock.lock();
  return !requested;
}

}  // namespace

RuntimeWait ProjectionRuntime::wait_no_jobs(std::chrono::steady_clock::time_point deadline,
                                            const time::Interruption& interruption) {
  std::unique_lock lock(shared_->state_mutex);
  const ProjectionRuntimeState& s = shared_->state;
  while (true) {
    if (s.shutdown) return RuntimeWait::Stopped;
    if (s.in_flight == 0 && s.queued == 0) return RuntimeWait::Done;
    if (std::chrono::steady_clock::now() >= deadline) return RuntimeWait::Deadline;
    if (!wait_slice(*shared_, lock, deadline, interruption)) return RuntimeWait::Interrupted;
  }
}

RuntimeWait ProjectionRuntime::wait_idle(std::chrono::steady_clock::time_point deadline,
                                         const time::Interruption& interruption) {
  std::unique_lock lock(shared_->state_mutex);
  const ProjectionRuntimeState& s = shared_->state;
  // The state's change count when the last look at the database began, while that look
  // found work pending. A look runs without the state lock, and the runtime may finish
  // the work it found (queue, embed, commit, all announced) before the lock is back:
  // any change since the look began means looking again, at once. A look that failed is
  // repeated after the next slice.
  std::optional<uint64_t> pending_seen_at;
  bool look_failed = false;
  while (true) {
    if (s.shutdown) return RuntimeWait::Stopped;
    if (s.in_flight == 0 && s.queued == 0 && !look_failed && pending_seen_at != s.changes) {
      const uint64_t look_began_at = s.changes;
      lock.unlock();
      auto pending = [&] {
        auto pass = shared_->enter_reader_gate();
        return database_has_pending_projection_work(shared_->path);
      }();
      if (shared_->after_idle_check) shared_->after_idle_check();
      if (pending && !*pending) return RuntimeWait::Done;
      lock.lock();
      if (pending && s.in_flight == 0 && s.queued == 0 && !s.new_work && !s.selecting && shared_->commits_stalled()) {
        return RuntimeWait::Stalled;
      }
      look_failed = !pending;
      pending_seen_at = look_failed ? std::nullopt : std::optional<uint64_t>(look_began_at);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return RuntimeWait::Deadline;
    if (!wait_slice(*shared_, lock, deadline, interruption)) return RuntimeWait::Interrupted;
    look_failed = false;
  }
}

ProjectionRuntimeSnapshot ProjectionRuntime::snapshot() const {
  ProjectionRuntimeSnapshot out;
  {
    std::lock_guard lock(shared_->state_mutex);
    out.in_flight = shared_->state.in_flight;
    out.queued = shared_->state.queued;
    out.frozen = shared_->state.freezes > 0;
    out.shutdown = shared_->state.shutdown;
  }
  out.wedged = shared_->wedged.load();
  out.has_embedder = shared_->embedder != nullptr;
  {
    std::lock_guard lock(shared_->mean_mutex);
    out.mean_accumulating = shared_->mean_accumulator.has_value();
  }
  return out;
}

std::vector<EmbedderEvent> ProjectionRuntime::events() const {
  std::lock_guard lock(shared_->events_mutex);
  return shared_->events;
}

}  // namespace korvane
