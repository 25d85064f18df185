// A mutex whose takers can give up after a while, made of a mutex and a condition
// variable. std::timed_mutex offers the same, but libstdc++ locks it with a timed wait
// (pthread_mutex_clocklock) that thread sanitizers do not follow: they then see every
// unlock as the unlock of an unlocked mutex, and none of what the lock orders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane::sync {

// Meets the standard's TimedLockable, so std::unique_lock and std::lock_guard take it.
class TimedLock {
 public:
  TimedLock() = default;
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  void lock();
  bool try_lock();
  // Waits at most `timeout` for the lock; true when taken.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_lock_until(std::chrono::steady_clock::now() + timeout);
  }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool locked_ = false;
};

}  // namespace korvane::sync
