// Whether a transfer keeps up a floor rate. Once a whole window has passed since the
// request went out, every stretch of that length must have brought at least
// floor x window bytes, and at least one byte: a transfer that falls short has stalled,
// whether it went silent or only trickles, steadily or in bursts. Memory stays bounded
// (a few dozen samples) however long the transfer runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace korvane::http {

class TransferFloor {
 public:
  using Clock = std::chrono::steady_clock;

  // A window of zero or less never stalls, nor does one longer than a century.
  TransferFloor(std::chrono::milliseconds window, uint64_t bytes_per_second, Clock::time_point start);

  // Notes that `total` bytes have arrived by `now` (never fewer than noted before); true
  // once the last window brought fewer than required().
  bool stalled(Clock::time_point now, uint64_t total);

  // The bytes every window must bring.
  uint64_t required() const { return required_; }
  // The bytes of the last window looked at (the one that stalled, once stalled() said so).
  uint64_t last_window_bytes() const { return last_window_bytes_; }
  std::chrono::milliseconds window() const { return window_; }
  uint64_t bytes_per_second() const { return bytes_per_second_; }

 private:
  std::chrono::milliseconds window_;
  uint64_t bytes_per_second_ = 0;
  Clock::duration spacing_;
  uint64_t required_ = 1;
  uint64_t last_window_bytes_ = 0;
  Clock::time_point start_;
  // (when, bytes by then), oldest first; the first is the latest at or before the window's
  // start once a window has passed.
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

}  // namespace korvane::http
