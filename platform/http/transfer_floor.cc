#include "platform/http/transfer_floor.h"

#include <algorithm>
#include <limits>

namespace korvane::http {
namespace {

// floor x window in bytes, rounded up and saturating; at least 1 (silence always stalls).
uint64_t bytes_per_window(uint64_t bytes_per_second, std::chrono::milliseconds window) {
  const auto ms = static_cast<uint64_t>(std::max<int64_t>(window.count(), 0));
  if (bytes_per_second == 0 || ms == 0) return 1;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (ms > kMax / bytes_per_second) return kMax;
  const uint64_t product = bytes_per_second * ms;
  return std::max<uint64_t>(1, product / 1000 + (product % 1000 != 0 ? 1 : 0));
}

// A window too long for the clock's arithmetic (a read time-out of centuries, a saturated
// setting) never ends: none at all.
std::chrono::milliseconds usable_window(std::chrono::milliseconds window) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));
  return window > kLongest ? std::chrono::milliseconds(0) : window;
}

}  // namespace

TransferFloor::TransferFloor(std::chrono::milliseconds window, uint64_t bytes_per_second, Clock::time_point start)
    : window_(usable_window(window)),
      bytes_per_second_(bytes_per_second),
      spacing_(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(window_) / 32,
                                         std::chrono::milliseconds(1))),
      required_(bytes_per_window(bytes_per_second, window_)),
      start_(start) {
  samples_.emplace_back(start, 0);
}

bool TransferFloor::stalled(Clock::time_point now, uint64_t total) {
  if (window_.count() <= 0) return false;
  // A sample only every `spacing_`: the window then looked at is at most that much longer
  // than `window_`, which errs towards going on.
  if (now - samples_.back().first >= spacing_) samples_.emplace_back(now, total);
  if (now - start_ < window_) return false;
  const Clock::time_point window_start = now - window_;
  while (samples_.size() >= 2 && samples_[1].first <= window_start) samples_.pop_front();
  last_window_bytes_ = total - std::min(total, samples_.front().second);
  return last_window_bytes_ < required_;
}

}  // namespace korvane::http
