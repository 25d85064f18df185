// engine/read/: the reader threads and what they answer besides search: record reads, list
// predicates, collection pages, graph neighbours and the stable ids rows are known by.
// It uses projection/ and store/; it never writes and knows nothing of search.
//
// The eight reader threads: each owns one read-only connection and a bounded queue of
// requests, answers each request inside one read snapshot and replies on the request's
// own one-slot channel. Callers reach them round-robin.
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
#include "platform/sqlite/connection.h"
#include "engine/store/wal_attribution.h"

namespace korvane {

// What a request runs with on its reader thread.
struct ReaderContext {
  sql::Connection& connection;
  const std::shared_ptr<WalAttributionCollector>& wal;
  uint64_t index;
};

// Opens the read snapshot of one request ("BEGIN DEFERRED"; with WAL attribution the
// snapshot is pinned at once). The transaction rolls back when dropped.
sql::SqlResult<sql::Transaction> begin_attributed_reader_tx(ReaderContext& ctx);

// One queued request. A request destroyed without running drops its reply channel.
class ReaderTask {
 public:
  virtual ~ReaderTask() = default;
  virtual void execute(ReaderContext& ctx) = 0;
};

enum class DispatchFailure : uint8_t {
  Closing,   // the pool is shut down, or the chosen worker has ended
  NoAnswer,  // the reply channel closed without an answer
};

class ReaderWorkerPool {
 public:
  static constexpr size_t kQueueCapacity = 4;

  // Starts one thread per connection ("korvane-reader-N") and returns when every thread
  // has registered. Failing to start a thread is a fault (an exception).
  ReaderWorkerPool(std::vector<sql::Connection> connections, std::shared_ptr<WalAttributionCollector> wal);
  ReaderWorkerPool(const ReaderWorkerPool&) = delete;
  ReaderWorkerPool& operator=(const ReaderWorkerPool&) = delete;
  ~ReaderWorkerPool();

  // Runs `work` on the next worker in round-robin order and waits for its answer.
  template <class Answer>
  std::expected<Answer, DispatchFailure> dispatch(std::function<Answer(ReaderContext&)> work) {
    auto [sender, receiver] = ReplySlot<Answer>::make();
    auto task = std::make_unique<FunctionTask<Answer>>(std::move(work), std::move(sender));
    if (!enqueue(std::move(task))) return std::unexpected(DispatchFailure::Closing);
    auto answer = receiver.wait();
    if (!answer) {
      // Unanswered because the pool was shutting down (the request was discarded with a
      // closed queue) reads as closing; otherwise the worker ended abnormally.
      return std::unexpected(shut_down_.load() ? DispatchFailure::Closing : DispatchFailure::NoAnswer);
    }
    return std::move(*answer);
  }

  // Idempotent: a shutdown request to every worker (behind the requests already
  // queued), then joins them.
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
    FunctionTask(std::function<Answer(ReaderContext&)> work, typename ReplySlot<Answer>::Sender reply)
        : work_(std::move(work)), reply_(std::move(reply)) {}
    void execute(ReaderContext& ctx) override { reply_.send(work_(ctx)); }

   private:
    std::function<Answer(ReaderContext&)> work_;
    typename ReplySlot<Answer>::Sender reply_;
  };

  using Queue = BoundedQueue<std::unique_ptr<ReaderTask>>;  // nullptr asks the worker to stop

  struct Worker {
    std::shared_ptr<Queue> queue;
  };

  bool enqueue(std::unique_ptr<ReaderTask> task);

  std::vector<Worker> workers_;
  std::vector<std::string> names_;
  std::mutex handles_mutex_;
  std::vector<std::thread> handles_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> shut_down_{false};
};

}  // namespace korvane
