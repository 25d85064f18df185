// Deadlines on the steady clock that saturate: a time-out too long for the clock (a
// caller's "wait as long as it takes", a huge setting) gives the clock's last instant
// instead of overflowing. Duration conversions to a finer unit saturate the same way.
#pragma once

#include <chrono>
#include <limits>
#include <ratio>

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

// `from` in the unit of `To`, at most To::max() and at least To::min(): seconds that do
// not fit as milliseconds give the largest (or smallest) count of milliseconds.
template <class To, class Rep, class Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> from) {
  using Ratio = std::ratio_divide<Period, typename To::period>;  // To ticks per tick of `from`
  using ToRep = typename To::rep;
  if constexpr (Ratio::den == 1 && Ratio::num > 1) {
    if (from.count() > std::numeric_limits<ToRep>::max() / Ratio::num) return To::max();
    if (from.count() < std::numeric_limits<ToRep>::min() / Ratio::num) return To::min();
  }
  return std::chrono::duration_cast<To>(from);
}

}  // namespace korvane::time
