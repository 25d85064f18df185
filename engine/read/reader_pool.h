// engine/read/: the reader threads and what they answer besides search: record reads, list
// predicates, collection pages, graph neighbours and the stable ids rows are known by.
// It uses projection/ and store/; it never writes and knows nothing of search.
//
// The eight reader threads: each owns one read-only connection and a bounded queue of
// requests, answers each request inside one read snapshot and replies on the request's
// own one-slot channel. Callers reach them round-robin.
//
// A caller may give up on its request (the user pressed Ctrl-C): a request still queued is
// skipped by its worker; one that is running has its statements stopped at once, its
// snapshot rolled back, and its caller waits for that before it returns, so no snapshot of
// the abandoned request outlives the call. The stop belongs to the request: the next
// request on the same reader runs untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/read/bounded_queue.h"
#include "engine/read/reader_companion.h"
#include "engine/store/reader_gate.h"
#include "platform/sqlite/connection.h"
#include "platform/time/interruption.h"
#include "engine/store/wal_attribution.h"

namespace korvane {

class RequestCancellation;

// What a request runs with on its reader thread.
struct ReaderContext {
  sql::Connection& connection;
  const std::shared_ptr<WalAttributionCollector>& wal;
  uint64_t index;
  // The running request's: whether its caller has given up on it, for the request's waits
  // outside SQLite (none outside a request).
  const RequestCancellation* cancellation = nullptr;
  // Set once the pool is shutting down (the engine closes): a request's waits outside
  // SQLite (a model download) end then, as they end when its caller gives up, while its
  // statements run to their end.
  const std::atomic<bool>* stopping = nullptr;
  // The reader's second connection, when it has one.
  ReaderCompanion* companion = nullptr;
};

// Opens the read snapshot of one request ("BEGIN DEFERRED"; with WAL attribution the
// snapshot is pinned at once). The transaction rolls back when dropped.
sql::SqlResult<sql::Transaction> begin_attributed_reader_tx(ReaderContext& ctx);

// What a request's caller and its worker share: whether the worker has taken the request
// up and whether the caller has given up on it. A caller that gives up on a running request
// interrupts the statement in progress on its worker's connection (even one being
// prepared); every later statement of the request stops at its first steps (`cancelled`,
// asked by a progress handler). The interrupt comes only while the worker is inside the
// request, under the lock the worker takes to leave it.
class RequestCancellation {
 public:
  // The worker, before running the request on `connection`: false when its caller has
  // already given up.
  bool begin(sql::Connection& connection) {
    std::lock_guard lock(mutex_);
    if (cancelled_.load()) return false;
    running_on_ = &connection;
    begun_ = true;
    return true;
  }
  // The worker, once the request is over.
  void end() {
    std::lock_guard lock(mutex_);
    running_on_ = nullptr;
  }
  // The caller gives up; true when the worker had already taken the request up (its
  // answer, an error or not, then follows soon).
  bool cancel() {
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
    if (running_on_ != nullptr) running_on_->interrupt();
    return begun_;
  }
  // Asked by the running request's statements (any thread).
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  bool begun_ = false;
  sql::Connection* running_on_ = nullptr;
};

// One queued request. A request destroyed without running drops its reply channel.
class ReaderTask {
 public:
  explicit ReaderTask(std::shared_ptr<RequestCancellation> cancellation) : cancellation_(std::move(cancellation)) {}
  virtual ~ReaderTask() = default;
  virtual void execute(ReaderContext& ctx) = 0;
  RequestCancellation& cancellation() { return *cancellation_; }

 private:
  std::shared_ptr<RequestCancellation> cancellation_;
};

enum class DispatchFailure : uint8_t {
  Closing,      // the pool is shut down, or the chosen worker has ended
  NoAnswer,     // the reply channel closed without an answer
  Interrupted,  // the caller's interruption was requested; the request was abandoned
};

class ReaderWorkerPool {
 public:
  static constexpr size_t kQueueCapacity = 4;

  // Starts one thread per connection ("korvane-reader-N") and returns when every thread
  // has registered. Failing to start a thread is a fault (an exception). Each request
  // passes `gate` (when given) for as long as it runs, snapshot and rollback included.
  // `companions` (none, or one per connection) become the readers' second connections.
  ReaderWorkerPool(std::vector<sql::Connection> connections, std::shared_ptr<WalAttributionCollector> wal,
                   std::shared_ptr<ReaderGate> gate = nullptr, std::vector<sql::Connection> companions = {});
  ReaderWorkerPool(const ReaderWorkerPool&) = delete;
  ReaderWorkerPool& operator=(const ReaderWorkerPool&) = delete;
  ~ReaderWorkerPool();

  // Runs `work` on the next worker in round-robin order and waits for its answer. While
  // it waits (for queue space or for the answer) it asks `interruption` every poll
  // interval; once requested the request is abandoned (see above) and the answer is
  // Interrupted. `meanwhile` (when given) runs on the calling thread once the request is
  // queued, before the wait for its answer: work the request takes up when it needs it.
  template <class Answer>
  std::expected<Answer, DispatchFailure> dispatch(std::function<Answer(ReaderContext&)> work,
                                                  const time::Interruption& interruption = time::Interruption::none(),
                                                  const std::function<void()>& meanwhile = nullptr) {
    auto [sender, receiver] = ReplySlot<Answer>::make();
    auto cancellation = std::make_shared<RequestCancellation>();
    auto task = std::make_unique<FunctionTask<Answer>>(std::move(work), std::move(sender), cancellation);
    switch (enqueue(std::move(task), interruption)) {
      case Queue::SendOutcome::Sent:
        break;
      case Queue::SendOutcome::Closed:
        return std::unexpected(DispatchFailure::Closing);
      case Queue::SendOutcome::GaveUp:
        return std::unexpected(DispatchFailure::Interrupted);
    }
    if (meanwhile) meanwhile();
    std::optional<Answer> answer;
    if (interruption.can_be_requested()) {
      bool gave_up = false;
      answer = receiver.wait_unless([&] { return interruption.requested(); }, time::Interruption::kPollInterval,
                                    &gave_up);
      if (gave_up) {
        // A running request ends at its next statement step; its answer is dropped.
        if (cancellation->cancel()) (void)receiver.wait();
        return std::unexpected(DispatchFailure::Interrupted);
      }
    } else {
      answer = receiver.wait();
    }
    if (!answer) {
      // Unanswered because the pool was shutting down (the request was discarded with a
      // closed queue) reads as closing; otherwise the worker ended abnormally.
      return std::unexpected(shut_down_.load() ? DispatchFailure::Closing : DispatchFailure::NoAnswer);
    }
    return std::move(*answer);
  }

  // Idempotent: a shutdown request to every worker (behind the requests already
  // queued), then joins them. From its start the requests' waits outside SQLite end
  // (ReaderContext::stopping), so it waits for no download.
  void shutdown();

  size_t size() const { return workers_.size(); }
  // Requests waiting in one worker's queue (not counting the one it is answering).
  size_t queue_depth(size_t worker) const { return workers_.at(worker).queue->size(); }
  // The full thread names ("korvane-reader-0", ...); the OS keeps the first 15 bytes.
  const std::vector<std::string>& thread_names() const { return names_; }

 private:
  template <class Answer>
  class FunctionTask final : public ReaderTask {
   public:
    FunctionTask(std::function<Answer(ReaderContext&)> work, typename ReplySlot<Answer>::Sender reply,
                 std::shared_ptr<RequestCancellation> cancellation)
        : ReaderTask(std::move(cancellation)), work_(std::move(work)), reply_(std::move(reply)) {}
    void execute(ReaderContext& ctx) override { reply_.send(work_(ctx)); }

   private:
    std::function<Answer(ReaderContext&)> work_;
    typename ReplySlot<Answer>::Sender reply_;
  };

  using Queue = BoundedQueue<std::unique_ptr<ReaderTask>>;  // nullptr asks the worker to stop

  struct Worker {
    std::shared_ptr<Queue> queue;
  };

  // Closed when the pool is shut down or has no worker.
  Queue::SendOutcome enqueue(std::unique_ptr<ReaderTask> task, const time::Interruption& interruption);

  std::vector<Worker> workers_;
  std::vector<std::string> names_;
  std::mutex handles_mutex_;
  std::vector<std::thread> handles_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> shut_down_{false};
};

}  // namespace korvane
