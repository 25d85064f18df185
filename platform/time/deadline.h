// Deadlines on the steady clock that saturate: a time-out too long for the clock (a
// caller's "wait as long as it takes", a huge setting) gives the clock's last instant
// instead of overflowing.
#pragma once

#include <chrono>

namespace korvane::time {

// `now` + `timeout`, at most the clock's last instant; `now` for a timeout of zero or less.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout,
                                                     std::chrono::steady_clock::time_point now) {
  using Timeout = std::chrono::duration<Rep, Period>;
  if (timeout <= Timeout::zero()) return now;
  // The room left on the clock, in the time-out's own unit (rounded down, so no overflow).
  const auto room = std::chrono::duration_cast<Timeout>(std::chrono::steady_clock::time_point::max() - now);
  if (timeout >= room) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
  return deadline_after(timeout, std::chrono::steady_clock::now());
}

}  // namespace korvane::time
