// An interruption requested once a few milliseconds have passed since it was made: it is
// asked first at the end of the operation's first poll interval, when the operation is
// under way. It notes when it was requested, so a test can bound how late the operation
// stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/time/interruption.h"

namespace korvane::testing {

class LateInterruption {
 public:
  using Clock = std::chrono::steady_clock;

  LateInterruption()
      : started_(Clock::now()), interruption_([this] {
          const int64_t ms = elapsed_ms();
          if (ms < 10) return false;
          requested_at_ms_.store(ms);
          return true;
        }) {}
  LateInterruption(const LateInterruption&) = delete;
  LateInterruption& operator=(const LateInterruption&) = delete;

  const time::Interruption& interruption() const { return interruption_; }
  // Milliseconds since the interruption was made.
  int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  }
  // When it was requested, in milliseconds since it was made; -1 while it was not.
  int64_t requested_at_ms() const { return requested_at_ms_.load(); }

 private:
  const Clock::time_point started_;
  std::atomic<int64_t> requested_at_ms_{-1};
  const time::Interruption interruption_;
};

}  // namespace korvane::testing
