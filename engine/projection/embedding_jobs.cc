#include "engine/projection/embedding_jobs.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "embedder-api/embedding_threads.h"
#include "engine/projection/vector_bytes.h"

namespace korvane {

namespace {

// A one-shot channel from a watchdog thread to the worker waiting on it.
template <class T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;

  void send(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    closed = true;
    ready.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    ready.notify_all();
  }
};

// Runs `call` on a detached thread, its embedder calls bounded to `threads` threads, and
// waits at most `limit` for its result. The thread holds its own shares of everything it
// touches, so an abandoned call may outlive the caller. It leaves the count of live
// watchdogs before it hands its result over, so that a caller who has the result never
// counts it as still running. A call that throws closes the channel without a value.
template <class T, class Call>
std::expected<T, EmbedderError> call_with_watchdog(Call call, std::chrono::milliseconds limit,
                                                   const std::shared_ptr<std::atomic<uint64_t>>& live,
                                                   std::string_view dropped_message, size_t threads) {
  auto channel = std::make_shared<OneShot<std::expected<T, EmbedderError>>>();
  live->fetch_add(1);
  try {
    std::thread([channel, live, threads, call = std::move(call)]() mutable {
      std::optional<std::expected<T, EmbedderError>> result;
      try {
        EmbeddingThreads budget(threads);
        result.emplace(call());
      } catch (...) {
      }
      live->fetch_sub(1);
      if (result) {
        channel->send(std::move(*result));
      } else {
        channel->close();
      }
    }).detach();
  } catch (...) {
    live->fetch_sub(1);
    throw;  // the worker's guard commits the batch as a panic
  }
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_for(lock, limit, [&] { return channel->closed; })) {
    return std::unexpected(EmbedderError::timeout());
  }
  if (!channel->value) return std::unexpected(EmbedderError::failed(std::string(dropped_message)));
  return std::move(*channel->value);
}

// Sleeps for `delay`, or less when the runtime stops meanwhile; true when it stopped.
bool sleep_unless_stopped(ProjectionRuntimeShared& shared, std::chrono::milliseconds delay) {
  std::unique_lock lock(shared.state_mutex);
  return shared.state_changed.wait_for(lock, delay, [&] { return shared.state.shutdown; });
}

}  // namespace

std::expected<Vector, EmbedderError> embed_with_watchdog(const SharedEmbedder& embedder, std::string text,
                                                         std::chrono::milliseconds limit,
                                                         const std::shared_ptr<std::atomic<uint64_t>>& live_watchdogs,
                                                         size_t threads) {
  return call_with_watchdog<Vector>([embedder, text = std::move(text)] { return embedder->embed(text); }, limit,
                                    live_watchdogs, "embed watchdog thread dropped its result channel", threads);
}

std::expected<std::vector<Vector>, EmbedderError> embed_batch_with_watchdog(
    const SharedEmbedder& embedder, std::vector<std::string> texts, std::chrono::milliseconds limit,
    const std::shared_ptr<std::atomic<uint64_t>>& live_watchdogs, size_t threads) {
  return call_with_watchdog<std::vector<Vector>>(
      [embedder, texts = std::move(texts)] {
        std::vector<std::string_view> views(texts.begin(), texts.end());
        return embedder->embed_batch(views);
      },
      limit, live_watchdogs, "embed batch watchdog thread dropped its result channel", threads);
}

AwaitedCall::AwaitedCall(ProjectionRuntimeShared& shared) : shared_(shared) { shared_.awaited_calls.fetch_add(1); }

AwaitedCall::~AwaitedCall() { shared_.awaited_calls.fetch_sub(1); }

bool projection_batch_enabled(const process::Environment& environment) {
  const std::optional<std::string_view> value = environment.get("KORVANE_PROJECTION_BATCH");
  return value == "1" || value == "on" || value == "true";
}

ProjectionOutcome run_projection_job(ProjectionRuntimeShared& shared, const ProjectionJob& job) {
  if (!shared.embedder && job.kind != "edge_fact") return ProjectionOutcome::skipped();
  if (shared.wedged.load()) return ProjectionOutcome::failed(std::string(kFailureEmbedder), job.write_cursor);

  std::vector<uint64_t> delays;
  {
    std::lock_guard lock(shared.retry_mutex);
    delays = shared.retry_schedule_ms;
  }
  std::string last_code(kFailureEmbedder);
  for (size_t attempt = 0; attempt <= delays.size(); ++attempt) {
    if (attempt > 0) {
      // A stop between attempts leaves the row pending: the next open retries it.
      if (shared.shutdown_requested()) return ProjectionOutcome::skipped();
      if (sleep_unless_stopped(shared, std::chrono::milliseconds(delays[attempt - 1]))) {
        return ProjectionOutcome::skipped();
      }
    }
    if (shared.wedged.load()) return ProjectionOutcome::failed(last_code, job.write_cursor);
    if (!shared.embedder) {
      last_code = kFailureNotConfigured;
      continue;
    }
    std::expected<Vector, EmbedderError> result = std::unexpected(EmbedderError::timeout());
    {
      std::lock_guard gate(shared.embed_gate);
      // A stop waits for the embedding in progress, not for the jobs behind it: this job
      // stays pending for the next open.
      if (shared.shutdown_requested()) return ProjectionOutcome::skipped();
      if (shared.wedged.load() || shared.too_many_abandoned_calls()) {
        shared.wedged.store(true);
        return ProjectionOutcome::failed(last_code, job.write_cursor);
      }
      AwaitedCall awaited(shared);
      result = embed_with_watchdog(shared.embedder, job.body, std::chrono::milliseconds(shared.embed_timeout_ms),
                                   shared.live_watchdogs, shared.embed_call_threads);
    }
    if (!result) {
      last_code = kFailureEmbedder;
      continue;
    }
    if (result->size() != shared.identity.dimension) {
      last_code = kFailureDimension;
      continue;
    }
    return ProjectionOutcome::embedded(job.kind, encode_vector_bytes(*result), job.write_cursor);
  }
  return ProjectionOutcome::failed(last_code, job.write_cursor);
}

}  // namespace korvane
