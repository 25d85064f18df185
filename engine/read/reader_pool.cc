/*
 * Runs the reader threads. Each worker owns one connection and one bounded queue, registers with
 * WAL attribution, then takes requests until it receives a null task or the queue yields nothing.
 * For each request it passes the checkpoint gate, marks the cancellation begun, and installs a
 * progress guard that stops statements once the caller cancels. It then runs the task and rolls
 * back any snapshot left open. The pool constructor starts the threads and waits on a latch until
 * each has tried to register. enqueue picks a queue round-robin, and shutdown sends a null task to
 * every queue and joins the threads.
 */
#include "engine/read/reader_pool.h"

#include <latch>
#include <stdexcept>

#include "engine/observe/statement_profiling.h"
#include "platform/sqlite/progress_guard.h"
#include "platform/sync/thread_name.h"

namespace korvane {

sql::SqlResult<sql::Transaction> begin_attributed_reader_tx(ReaderContext& ctx) {
  auto tx = sql::Transaction::begin(ctx.connection, "BEGIN DEFERRED");
  if (!tx) return tx;
  if (ctx.wal && ctx.wal->enabled()) {
    ctx.wal->set(WalRole::ReaderWorker, ctx.index, true, wal_phase::kTransactionOpened);
    // A deferred transaction takes its snapshot only at its first read, so this count forces the
    // snapshot between the two phase marks instead of at the request's first statement.
    auto pinned = ctx.connection.query_int64("SELECT COUNT(*) FROM canonical_nodes");
    if (!pinned) return std::unexpected(pinned.error());  // the transaction rolls back as it goes
    ctx.wal->set(WalRole::ReaderWorker, ctx.index, true, wal_phase::kSnapshotAcquired);
  }
  return tx;
}

namespace {

struct WorkerStart {
  std::latch* registered;
  std::atomic<bool>* registration_failed;
  const std::atomic<bool>* stopping;
};

void reader_worker_loop(sql::Connection connection, std::shared_ptr<BoundedQueue<std::unique_ptr<ReaderTask>>> queue,
                        uint64_t index, std::shared_ptr<WalAttributionCollector> wal,
                        std::shared_ptr<ReaderGate> gate, std::string name, WorkerStart start,
                        std::optional<sql::Connection> second) {
  sync::name_this_thread(name);
  std::unique_ptr<ReaderCompanion> companion;
  // If the companion cannot start, ctx.companion stays null below.
  if (second) companion = ReaderCompanion::start(std::move(*second), "korvane-knn-" + std::to_string(index));
  try {
    if (wal) wal->register_connection(WalRole::ReaderWorker, index);
  } catch (...) {
    // A registration failure does not end the thread. It is flagged so the constructor shuts the
    // pool down once the latch opens.
    start.registration_failed->store(true);
  }
  // Counted down on every path, so the constructor's wait cannot hang on this worker.
  start.registered->count_down();

  ReaderContext ctx{connection, wal, index};
  ctx.stopping = start.stopping;
  ctx.companion = companion.get();
  while (true) {
    auto request = queue->receive();
    if (!request || !*request) break;
    std::unique_ptr<ReaderTask> task = std::move(*request);
    // While a checkpoint holds the engine's readers, the request waits here, still
    // unbegun: its caller can give up on it as on a queued one.
    std::optional<ReaderGate::Pass> pass;
    // pass lives until the end of this iteration, so the gate stays held through the task's reset
    // and the rollback below.
    if (gate) pass.emplace(gate->enter());
    RequestCancellation& cancellation = task->cancellation();
    if (!cancellation.begin(connection)) continue;  // its caller has given up: dropped unrun
    bool faulted = false;
    {
      WalAttributionActivity activity(wal, WalRole::ReaderWorker, index);
      // The guard and ctx.cancellation are scoped to this block, so both are gone before
      // cancellation.end().
      const sql::ProgressGuard stop(connection, [&cancellation] { return cancellation.cancelled(); });
      ctx.cancellation = &cancellation;
      try {
        task->execute(ctx);
      } catch (...) {
        faulted = true;
      }
      ctx.cancellation = nullptr;
    }
    cancellation.end();
    if (faulted) {
      // A fault ends this worker. The queue closes first, so every later caller sees
      // ClosingError; then the request's reply is dropped (its caller gets StorageError).
      queue->close();
      task.reset();
      break;
    }
    task.reset();  // drops the reply channel and everything the request owned
    // Runs after task.reset, so the next request always begins with a fresh snapshot.
    if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
  }
  queue->close();
  companion.reset();
  lifecycle::remove_profile_callback(connection);
  connection.close();
}

}  // namespace

ReaderWorkerPool::ReaderWorkerPool(std::vector<sql::Connection> connections,
                                   std::shared_ptr<WalAttributionCollector> wal, std::shared_ptr<ReaderGate> gate,
                                   std::vector<sql::Connection> companions) {
  const size_t n = connections.size();
  std::latch registered(static_cast<std::ptrdiff_t>(n));
  std::atomic<bool> registration_failed{false};
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto queue = std::make_shared<Queue>(kQueueCapacity);
    std::string name = "korvane-reader-" + std::to_string(i);
    try {
      std::optional<sql::Connection> second;
      if (i < companions.size()) second.emplace(std::move(companions[i]));
      handles_.emplace_back(reader_worker_loop, std::move(connections[i]), queue, i, wal, gate, name,
                            WorkerStart{&registered, &registration_failed, &shut_down_}, std::move(second));
    } catch (...) {
      // Counts down for this failed worker and every one never started; the started ones count
      // themselves, so the wait returns before shutdown joins them.
      for (size_t j = i; j < n; ++j) registered.count_down();
      registered.wait();
      shutdown();  // stops the workers started so far
      throw std::runtime_error("spawn reader worker");
    }
    workers_.push_back(Worker{queue});
    names_.push_back(std::move(name));
  }
  registered.wait();
  if (registration_failed.load()) {
    shutdown();
    throw std::runtime_error("reader worker must register before Engine::open returns");
  }
}

ReaderWorkerPool::~ReaderWorkerPool() { shutdown(); }

ReaderWorkerPool::Queue::SendOutcome ReaderWorkerPool::enqueue(std::unique_ptr<ReaderTask> task,
                                                              const time::Interruption& interruption) {
  if (shut_down_.load() || workers_.empty()) return Queue::SendOutcome::Closed;
  // Round-robin over a shared counter; with 8 workers, the call that finds next_ at 10 goes to
  // worker 2.
  size_t index = next_.fetch_add(1) % workers_.size();
  Queue& queue = *workers_[index].queue;
  // Without an interruption source, send blocks until there is room or the queue closes. Otherwise
  // send_unless polls every kPollInterval and may give up.
  if (!interruption.can_be_requested()) {
    return queue.send(std::move(task)) ? Queue::SendOutcome::Sent : Queue::SendOutcome::Closed;
  }
  return queue.send_unless(std::move(task), [&] { return interruption.requested(); },
                           time::Interruption::kPollInterval);
}

void ReaderWorkerPool::shutdown() {
  // The exchange makes later calls return at once. The same flag is ctx.stopping, which requests
  // read to end their waits outside SQLite.
  if (shut_down_.exchange(true)) return;
  // The null task queues behind the pending requests. The result is ignored because a worker that
  // faulted has already closed its queue.
  for (Worker& worker : workers_) (void)worker.queue->send(nullptr);
  std::vector<std::thread> handles;
  {
    std::lock_guard lock(handles_mutex_);
    // The handles are moved out under the lock and joined there.
    handles.swap(handles_);
    for (std::thread& handle : handles) {
      if (handle.joinable()) handle.join();
    }
  }
}

}  // namespace korvane
