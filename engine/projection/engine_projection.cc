// The engine's dense side: embedding readiness, the projection status, direct
// embeddings and the drain that waits for the projection runtime.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "engine/engine.h"
#include "platform/time/deadline.h"

namespace korvane {

Result<EmbeddingReadiness> Engine::read_embedding_readiness() {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  return with_writer<EmbeddingReadiness>([&](sql::Connection& writer) -> Result<EmbeddingReadiness> {
    auto readiness = compute_embedding_readiness(writer, embedder_ != nullptr, embedder_usable());
    if (!readiness) return fail(ErrorCode::StorageError);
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
  auto readiness = read_embedding_readiness();
  if (!readiness) return std::unexpected(readiness.error());
  if (readiness->details) return fail(EngineError::embedder_required(*readiness->details));

  const auto limit = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, INT64_MAX));
  const auto deadline = time::deadline_after(limit);
  // A runtime without an embedder will never embed the pending rows: waiting for them
  // would last until the deadline every time, so only the jobs in hand are waited for.
  const RuntimeWait waited = projection_->has_embedder() ? projection_->wait_idle(deadline, interruption)
                                                         : projection_->wait_no_jobs(deadline, interruption);
  if (waited == RuntimeWait::Interrupted) return fail(ErrorCode::InterruptedError);
  // A close ends every wait at once.
  if (waited == RuntimeWait::Stopped || closing_.load()) return fail(ErrorCode::ClosingError);
  if (waited == RuntimeWait::Deadline) return fail(ErrorCode::SchedulerError);
  return {};
}

}  // namespace korvane
