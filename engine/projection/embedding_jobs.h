// One projection job to one outcome: up to four embedding attempts on a back-off
// schedule, each call on a short-lived watchdog thread that the worker abandons after
// its time limit; too many abandoned calls still running mark the embedder wedged.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "embedder-api/embedder.h"
#include "engine/projection/projection_runtime.h"
#include "platform/process/environment.h"

namespace korvane {

inline constexpr std::string_view kFailureEmbedder = "EmbedderError";
inline constexpr std::string_view kFailureDimension = "EmbedderDimensionMismatchError";
inline constexpr std::string_view kFailureNotConfigured = "EmbedderNotConfiguredError";
inline constexpr std::string_view kFailurePanic = "ProjectionPanic";

// Embeds the job's body. Never fails; a watchdog thread that cannot be started throws
// to the worker's guard. A job that meets shutdown before an attempt (also the first,
// and also after waiting for the embed gate) ends Skipped: its row stays pending for the
// next open.
ProjectionOutcome run_projection_job(ProjectionRuntimeShared& shared, const ProjectionJob& job);

// One embed(text) on a watchdog thread, waited for at most `limit`; the call may use
// `threads` threads (EmbeddingThreads; 0: no bound).
std::expected<Vector, EmbedderError> embed_with_watchdog(const SharedEmbedder& embedder, std::string text,
                                                         std::chrono::milliseconds limit,
                                                         const std::shared_ptr<std::atomic<uint64_t>>& live_watchdogs,
                                                         size_t threads = 0);

// One embed_batch(texts) on a watchdog thread, waited for at most `limit`.
std::expected<std::vector<Vector>, EmbedderError> embed_batch_with_watchdog(
    const SharedEmbedder& embedder, std::vector<std::string> texts, std::chrono::milliseconds limit,
    const std::shared_ptr<std::atomic<uint64_t>>& live_watchdogs, size_t threads = 0);

// Counts a call that a worker waits for (ProjectionRuntimeShared::awaited_calls) while it
// lives: the watchdogs alive beyond the awaited calls are abandoned ones.
class AwaitedCall {
 public:
  explicit AwaitedCall(ProjectionRuntimeShared& shared);
  ~AwaitedCall();
  AwaitedCall(const AwaitedCall&) = delete;
  AwaitedCall& operator=(const AwaitedCall&) = delete;

 private:
  ProjectionRuntimeShared& shared_;
};

// "1", "on" or "true" exactly in KORVANE_PROJECTION_BATCH of the environment (the open's
// copy: the workers read it from the runtime, never from the process).
bool projection_batch_enabled(const process::Environment& environment);

}  // namespace korvane
