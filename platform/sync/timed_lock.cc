/*
 * The lock is locked_, read and set under mutex_: takers wait on released_ until it is false, and
 * unlock clears it and wakes one.
 */
#include "platform/sync/timed_lock.h"

namespace korvane::sync {

void TimedLock::lock() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [this] { return !locked_; });
  locked_ = true;
}

bool TimedLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool TimedLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(mutex_);
  if (!released_.wait_until(guard, deadline, [this] { return !locked_; })) return false;
  locked_ = true;
  return true;
}

void TimedLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    locked_ = false;
  }
  // Notified after mutex_ is let go, so the woken taker need not wait for it.
  released_.notify_one();
}

}  // namespace korvane::sync
