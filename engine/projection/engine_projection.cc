// The engine's dense side: embedding readiness, the projection status, direct
// embeddings and the drain that waits for the projection runtime.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/store/storage_failure.h"
#include "platform/time/deadline.h"

namespace korvane {

namespace {

// "12.5 s", "0.001 s", "3 s": whole milliseconds as seconds.
std::string seconds_text(uint64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (uint64_t rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// " with 96 rows still pending" (no count when it could not be read).
std::string still_pending(const Result<EmbeddingReadiness>& readiness) {
  if (!readiness) return " with rows still pending";
  const uint64_t pending = readiness->pending_count;
  return " with " + std::to_string(pending) + (pending == 1 ? " row" : " rows") + " still pending";
}

// The SchedulerError of a drain whose time-out passed, with what was still pending and,
// when the background commits fail, why.
EngineError drain_timed_out(uint64_t timeout_ms, const Result<EmbeddingReadiness>& readiness,
                            const std::optional<std::string>& commit_failure) {
  std::string detail = "drain timed out after " + seconds_text(timeout_ms);
  if (timeout_ms == 0) detail += " (a time-out of 0 does not wait)";
  detail += still_pending(readiness);
  if (commit_failure) detail += "; the last commit of their vectors failed: " + *commit_failure;
  return EngineError::with_detail(ErrorCode::SchedulerError, std::move(detail));
}

// The StorageError of a drain that stopped waiting because no commit of the pending rows'
// vectors goes through.
EngineError drain_stalled(const Result<EmbeddingReadiness>& readiness, const std::optional<std::string>& commit_failure) {
  return EngineError::storage(
      "drain stopped waiting" + still_pending(readiness) + ": their vectors could not be committed (" +
      (commit_failure ? *commit_failure : std::string("the reason was not kept")) +
      "). The rows stay pending, and nothing committed before was lost: the background runtime tries them again "
      "once another commit of vectors goes through (after the next write to embed), and at the next open");
}

}  // namespace

Result<EmbeddingReadiness> Engine::read_embedding_readiness() {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  return with_writer<EmbeddingReadiness>([&](sql::Connection& writer) -> Result<EmbeddingReadiness> {
    auto readiness = compute_embedding_readiness(writer, embedder_ != nullptr, embedder_usable());
    if (!readiness) return fail_storage(readiness.error(), writer);
    if (readiness->pending_count != 0) readiness->last_commit_failure = projection_->shared()->commit_failure();
    return std::move(*readiness);
  });
}

Result<Vector> Engine::embed_text(std::string_view text) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  SharedEmbedder embedder = embedder_;
  if (!embedder) return fail(ErrorCode::EmbedderNotConfiguredError);
  auto vector = embedder->embed(text);
  if (!vector) return fail(ErrorCode::EmbedderError);
  return std::move(*vector);
}

Result<void> Engine::drain(uint64_t timeout_ms, const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // A thread that keeps commits out would wait for itself: the jobs in hand never end.
  if (auto free = refuse_if_held_here(&projection_->shared()->commit_lock); !free) return std::unexpected(free.error());
  auto readiness = read_embedding_readiness();
  if (!readiness) return std::unexpected(readiness.error());
  if (readiness->details) return fail(EngineError::embedder_required(*readiness->details));

  const auto limit = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, INT64_MAX));
  const auto deadline = time::deadline_after(limit);
  // A runtime without an embedder will never embed the pending rows: waiting for them
  // would last until the deadline every time, so only the jobs in hand are waited for.
  const time::Interruption stopping = call_interruption(interruption);
  const RuntimeWait waited = projection_->has_embedder() ? projection_->wait_idle(deadline, stopping)
                                                         : projection_->wait_no_jobs(deadline, stopping);
  if (waited == RuntimeWait::Interrupted) return fail(stopped_call_code());
  // A close ends every wait at once.
  if (waited == RuntimeWait::Stopped || closing_.load()) return fail(ErrorCode::ClosingError);
  const std::optional<std::string> commit_failure = projection_->shared()->commit_failure();
  if (waited == RuntimeWait::Stalled) return fail(drain_stalled(read_embedding_readiness(), commit_failure));
  if (waited == RuntimeWait::Deadline) {
    return fail(drain_timed_out(timeout_ms, read_embedding_readiness(), commit_failure));
  }
  return {};
}

}  // namespace korvane
