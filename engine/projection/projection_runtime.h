// engine/projection/: everything derived from the canonical rows: the registry and its
// configuration, node, attribute and row-owned projection rows, terminal rows and the
// projection cursor, the vector table and enrolment, the embedder profile, the runtime
// that embeds in the background, readiness, the open-time probe and repairs. It uses
// store/ and observe/; it never reaches the write road, the reader pool or search.
//
// The background projection runtime: one dispatcher that finds rows owing a vector and
// queues them as jobs, and two workers that embed the jobs under watchdogs and commit
// the outcomes. Each thread has its own connection. The engine wakes the runtime after
// writes that owe vectors, freezes it around erasures, waits on it in drain and stops it
// on close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "embedder-api/embedder.h"
#include "embedder-api/embedder_event.h"
#include "engine/projection/embedder_profile.h"
#include "engine/observe/subscriber_registry.h"
#include "engine/store/wal_attribution.h"
#include "engine/store/wal_truncation.h"
#include "platform/sqlite/connection.h"
#include "platform/sync/held_locks.h"
#include "platform/sync/timed_lock.h"
#include "platform/time/interruption.h"

namespace korvane {

// One row that owes a vector. `kind` is "edge_fact" for an edge; `body` is the text the
// embedder gets: the row's body, a JSON one with its string escapes decoded.
struct ProjectionJob {
  std::string kind;
  std::string body;
  int64_t write_cursor = 0;
};

// The result of one job.
struct ProjectionOutcome {
  enum class Type : uint8_t { Embedded, Failed, Skipped };
  Type type = Type::Skipped;
  std::string kind;                     // Embedded
  std::vector<uint8_t> embedding;       // Embedded: little-endian 32-bit floats
  std::vector<uint8_t> quantize_input;  // Embedded: what the sign bits are taken of
  std::string failure_code;             // Failed
  std::string failure_detail;           // Failed: optional error text for the failure record
  int64_t write_cursor = 0;

  static ProjectionOutcome embedded(std::string kind, std::vector<uint8_t> bytes, int64_t cursor);
  static ProjectionOutcome failed(std::string code, int64_t cursor, std::string detail = {});
  static ProjectionOutcome skipped() { return {}; }
};

// Guarded by ProjectionRuntimeShared::state_mutex.
struct ProjectionRuntimeState {
  uint64_t in_flight = 0;   // jobs taken by a worker and not yet finished
  uint64_t queued = 0;      // jobs in the queue
  std::set<int64_t> cursors;  // queued or in flight: never queued twice
  uint32_t freezes = 0;     // while above zero the dispatcher queues nothing (erasure)
  bool new_work = false;    // the dispatcher should look for pending rows
  bool selecting = false;   // the dispatcher is looking for them
  bool shutdown = false;    // terminal
  // Counts every change announced on state_changed, so a waiter that let go of the lock
  // can tell whether it missed one.
  uint64_t changes = 0;
};

// What the runtime is doing right now.
struct ProjectionRuntimeSnapshot {
  uint64_t in_flight = 0;
  uint64_t queued = 0;
  bool frozen = false;
  bool shutdown = false;
  bool wedged = false;
  bool has_embedder = false;
  bool mean_accumulating = false;
};

// Lets at most `capacity` holders through at once (a mutex when it is 1). Locked like a
// mutex, so std::lock_guard holds it.
class EmbedGate {
 public:
  void set_capacity(size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity < 1 ? 1 : capacity;
    released_.notify_all();
  }
  size_t capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
  }
  void lock() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return held_ < capacity_; });
    ++held_;
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    --held_;
    released_.notify_one();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  size_t held_ = 0;
  size_t capacity_ = 1;
};

// Everything the runtime threads share.
struct ProjectionRuntimeShared {
  static constexpr uint64_t kMaxQueuedOrInFlight = 32;
  static constexpr uint64_t kMaxRowsPerQuery = 256;
  static constexpr size_t kMaxJobsPerBatch = 16;
  // Consecutive commit failures of the same cursors before they are committed as failed.
  // A busy or locked database never counts: the commit is retried until it goes through.
  static constexpr uint32_t kMaxCommitAttempts = 3;
  static constexpr std::chrono::milliseconds kBusyRetryFirst{50};
  static constexpr std::chrono::milliseconds kBusyRetryMax{2000};

  std::string path;
  SharedEmbedder embedder;  // only while the dense arm is enabled
  EmbedderIdentity identity;
  std::shared_ptr<lifecycle::SubscriberRegistry> subscribers;
  std::shared_ptr<WalAttributionCollector> wal_attribution;
  // The engine's log bound and the gate of its readers, which the dispatcher's queries,
  // the commits and the idle checks pass (none when the runtime runs alone).
  std::shared_ptr<WalTruncation> wal_truncation;
  // The workers embed the texts of a batch in a few calls, one per lane, instead of one
  // text per call (KORVANE_PROJECTION_BATCH at open).
  bool batch_embedding = false;

  // Passes the readers' gate for as long as the result lives.
  std::optional<ReaderGate::Pass> enter_reader_gate() {
    std::optional<ReaderGate::Pass> pass;
    if (wal_truncation && wal_truncation->gate()) pass.emplace(wal_truncation->gate()->enter());
    return pass;
  }

  mutable std::mutex state_mutex;
  ProjectionRuntimeState state;
  std::condition_variable state_changed;

  // Counts a change of `state` and wakes every waiter on state_changed. The caller holds
  // state_mutex.
  void announce_state_change() {
    ++state.changes;
    state_changed.notify_all();
  }

  // The runtime is stopping: its threads take no further embedding in hand.
  bool shutdown_requested() const {
    std::lock_guard lock(state_mutex);
    return state.shutdown;
  }

  std::mutex jobs_mutex;
  std::deque<ProjectionJob> jobs;
  std::condition_variable jobs_available;

  mutable std::mutex retry_mutex;
  std::vector<uint64_t> retry_schedule_ms{1000, 4000, 16000};

  std::shared_ptr<std::atomic<uint64_t>> live_watchdogs = std::make_shared<std::atomic<uint64_t>>(0);
  // The calls the workers wait for now: the watchdogs alive beyond them were abandoned.
  std::atomic<uint64_t> awaited_calls{0};
  // Abandoned calls still running at which the embedder counts as wedged (0: never).
  uint64_t max_live_watchdogs = 8;
  std::atomic<bool> wedged{false};
  uint64_t embed_timeout_ms = 30000;
  // The workers embed side by side, each call on a share of the cores: a worker makes
  // up to `embed_lanes` embedder calls at once, each on `embed_call_threads` threads (0:
  // the embedder's own choice): one text per call on the single path, or on the batch
  // path its batch in as many parts. The gate holds the calls of both workers together
  // to its capacity (set by the runtime from the CPUs it may use).
  size_t embed_lanes = 1;
  size_t embed_call_threads = 0;
  EmbedGate embed_gate;

  // Whether the abandoned calls still running have reached max_live_watchdogs. Asked with
  // the gate held, before the caller's own call starts.
  bool too_many_abandoned_calls() const {
    const uint64_t live = live_watchdogs->load();
    const uint64_t awaited = awaited_calls.load();
    return max_live_watchdogs != 0 && live > awaited && live - awaited >= max_live_watchdogs;
  }

  std::mutex mean_mutex;
  std::optional<MeanAccumulator> mean_accumulator;

  // Held for the whole of each commit attempt; erasure, transitions and configuration
  // hold it to keep commits out of their own transactions.
  sync::TimedLock commit_lock;

  // Search tuning carried for the search path; nothing here reads them.
  uint64_t search_tuning = 10;
  bool search_switches[3] = {false, false, false};

  // Consecutive commit failures per cursor, cleared when the cursor commits.
  std::mutex commit_failures_mutex;
  std::map<int64_t, uint32_t> commit_failures;
  // Cursors whose failure could not even be recorded: set aside, not queued again until
  // a commit goes through (they stay pending, for the next open at the latest).
  std::set<int64_t> abandoned;
  // Why the last commit failed, in plain words naming the database file and the
  // system's reason ("I/O error on the database "..." (Input/output error) [...]"), until
  // a commit goes through.
  std::optional<std::string> last_commit_failure;

  // The last commit's failure, as above; nothing once a commit has gone through.
  std::optional<std::string> commit_failure() {
    std::lock_guard lock(commit_failures_mutex);
    return last_commit_failure;
  }
  // Whether commits have stopped for good: rows were set aside and no commit has gone
  // through since.
  bool commits_stalled() {
    std::lock_guard lock(commit_failures_mutex);
    return !abandoned.empty() && last_commit_failure.has_value();
  }

  // Embedder events of this runtime's life (the mean pin).
  mutable std::mutex events_mutex;
  std::vector<EmbedderEvent> events;

  // Test seam: called at the start of every projection commit; an error fails it.
  std::function<sql::SqlResult<void>(sql::Connection&)> commit_fault;
  // Test seam: called by wait_idle after each look at the database, before it takes the
  // state lock again.
  std::function<void()> after_idle_check;
};

// The runtime's commit lock, held by the thread that took it (and marked as held by that
// thread, see sync::held_by_this_thread): no projection commit runs while it lives. It is
// let go on the thread that took it.
class ProjectionCommitHold {
 public:
  static constexpr const char* kName = "projection commit hold";

  ProjectionCommitHold(ProjectionCommitHold&&) noexcept = default;
  ProjectionCommitHold& operator=(ProjectionCommitHold&&) noexcept = default;
  ~ProjectionCommitHold() { release(); }

  // Lets go of the lock now; nothing when already let go.
  void release() noexcept {
    mark_.release();
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  friend class ProjectionRuntime;
  explicit ProjectionCommitHold(std::unique_lock<sync::TimedLock> lock)
      : lock_(std::move(lock)), mark_(lock_.mutex(), kName) {}

  std::unique_lock<sync::TimedLock> lock_;
  sync::HeldLockMark mark_;
};

class ProjectionRuntime;

// While it lives the dispatcher queues nothing and no projection commit runs; the jobs
// that were queued when it began were dropped (their rows stay pending). Ending it lets
// the runtime go on and look for pending rows.
class ProjectionPause {
 public:
  ProjectionPause(ProjectionPause&& other) noexcept;
  ProjectionPause& operator=(ProjectionPause&&) = delete;
  ~ProjectionPause();

 private:
  friend class ProjectionRuntime;
  ProjectionPause(ProjectionRuntime* runtime, ProjectionCommitHold hold);
  ProjectionRuntime* runtime_;
  ProjectionCommitHold hold_;
};

// How a wait on the runtime ended. Stalled: rows are pending that no commit can take, as
// every commit of theirs failed (commits_stalled) and nothing else is in hand.
enum class RuntimeWait : uint8_t { Done, Deadline, Stopped, Interrupted, Stalled };

class ProjectionRuntime {
 public:
  // Starts the dispatcher and the two workers. `mean_pinned` is the open's finding that
  // the stored profile already holds a mean vector. With `wal_truncation`, the threads
  // pass its readers' gate and a worker keeps the log under its bound after each commit.
  // With `batch_embedding` a worker embeds the texts of its batch in one call.
  ProjectionRuntime(std::string path, SharedEmbedder embedder, EmbedderIdentity identity, bool mean_pinned,
                    std::shared_ptr<lifecycle::SubscriberRegistry> subscribers,
                    std::shared_ptr<WalAttributionCollector> wal_attribution,
                    std::shared_ptr<WalTruncation> wal_truncation = nullptr, bool batch_embedding = false);
  ProjectionRuntime(const ProjectionRuntime&) = delete;
  ProjectionRuntime& operator=(const ProjectionRuntime&) = delete;
  // Stops the threads when still running.
  ~ProjectionRuntime();

  // Asks the dispatcher to look for pending rows.
  void notify_new_work();
  // While frozen the dispatcher queues nothing new; unfreezing also asks for a look.
  // Freezes nest: the runtime stays frozen until each freeze is undone.
  void set_frozen(bool frozen);
  // Sets shutdown, empties the queue, joins the dispatcher then the workers. Idempotent.
  void stop();

  // Waits for the commit in progress, if any, and holds the commit lock; nothing when
  // the runtime stops or the interruption is requested first (`was_requested()` tells).
  // The caller first makes sure that this thread does not hold it already
  // (commits_held_by_this_thread): the wait would be for itself.
  std::optional<ProjectionCommitHold> hold_commits(const time::Interruption& interruption = time::Interruption::none());
  // Freezes the runtime, drops the queued jobs and holds the commits, without waiting
  // for any embedding; nothing when the runtime stops or the interruption is requested
  // first.
  std::optional<ProjectionPause> pause(const time::Interruption& interruption = time::Interruption::none());

  // Waits until no job is queued or in flight. The interruption is asked between slices
  // of the wait, with the state lock released.
  RuntimeWait wait_no_jobs(std::chrono::steady_clock::time_point deadline,
                           const time::Interruption& interruption = time::Interruption::none());
  // Waits until no job is queued or in flight and the database holds no pending
  // projection work (checked on a fresh connection each time the runtime is idle). The
  // database is looked at again whenever the runtime's state has changed since the last
  // look began, including changes made while that look ran without the state lock. Ends
  // Stalled when the pending rows are those whose commits failed, with the dispatcher
  // idle: waiting on would not see them committed.
  RuntimeWait wait_idle(std::chrono::steady_clock::time_point deadline,
                        const time::Interruption& interruption = time::Interruption::none());

  // Whether the calling thread holds the commit lock (a ProjectionCommitHold or a pause).
  bool commits_held_by_this_thread() const { return sync::held_by_this_thread(&shared_->commit_lock) != nullptr; }

  ProjectionRuntimeSnapshot snapshot() const;
  bool has_embedder() const { return shared_->embedder != nullptr; }
  const std::string& path() const { return shared_->path; }
  std::vector<EmbedderEvent> events() const;
  const std::shared_ptr<ProjectionRuntimeShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<ProjectionRuntimeShared> shared_;
  std::mutex dispatcher_mutex_;
  std::optional<std::thread> dispatcher_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// Thread bodies (exposed for tests).
void projection_dispatcher_loop(const std::shared_ptr<ProjectionRuntimeShared>& shared, uint64_t index);
void projection_worker_loop(const std::shared_ptr<ProjectionRuntimeShared>& shared, uint64_t index);

}  // namespace korvane
