// What erasure and the other writer operations need of the projection runtime: its pause
// and the commit hold, refused to a thread that holds it already.
#include "engine/engine.h"

namespace korvane {

Result<ProjectionPause> Engine::freeze_projection_for_erasure(const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (auto free = refuse_if_held_here(&projection_->shared()->commit_lock); !free) return std::unexpected(free.error());
  auto pause = projection_->pause(interruption);
  if (!pause) return fail(interruption.was_requested() ? stopped_call_code() : ErrorCode::ClosingError);
  return std::move(*pause);
}

Result<ProjectionCommitHold> Engine::hold_projection_commits(const time::Interruption& interruption) {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (auto free = refuse_if_held_here(&projection_->shared()->commit_lock); !free) return std::unexpected(free.error());
  auto hold = projection_->hold_commits(interruption);
  if (!hold) return fail(interruption.was_requested() ? stopped_call_code() : ErrorCode::ClosingError);
  return std::move(*hold);
}

void Engine::set_lock_taken_for_tests(std::function<void(std::string_view)> taken) {
  std::lock_guard lock(at_rest_fault_mutex_);
  lock_taken_ = std::move(taken);
}

void Engine::lock_taken_for_tests(std::string_view what) const {
  std::lock_guard lock(at_rest_fault_mutex_);
  if (lock_taken_) lock_taken_(what);
}

}  // namespace korvane
