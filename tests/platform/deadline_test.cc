// Steady-clock deadlines saturate instead of overflowing, whatever the time-out's unit.
#include "platform/time/deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvane::time {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Deadline, AddsOrdinaryTimeOutsAndSaturatesHugeOnes) {
  const Clock::time_point now = Clock::now();
  const auto last = Clock::time_point::max();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(deadline_after(std::chrono::milliseconds(0), now), now);
  EXPECT_EQ(deadline_after(std::chrono::milliseconds(-5), now), now);
  EXPECT_EQ(deadline_after(std::chrono::milliseconds(1500), now), now + std::chrono::milliseconds(1500));
  EXPECT_EQ(deadline_after(std::chrono::seconds(120), now), now + std::chrono::seconds(120));
  EXPECT_EQ(deadline_after(std::chrono::milliseconds(kMax), now), last);
  EXPECT_EQ(deadline_after(std::chrono::seconds(kMax), now), last);
  EXPECT_EQ(deadline_after(std::chrono::hours(kMax), now), last);
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds(kMax), now), last);
  // Just inside and just past the room left on the clock.
  const auto room = last - now;
  EXPECT_EQ(deadline_after(room - std::chrono::nanoseconds(1), now), last - std::chrono::nanoseconds(1));
  const auto room_seconds = std::chrono::duration_cast<std::chrono::seconds>(room);
  EXPECT_EQ(deadline_after(room_seconds - std::chrono::seconds(1), now), now + room_seconds - std::chrono::seconds(1));
  EXPECT_EQ(deadline_after(room_seconds + std::chrono::seconds(1), now), last);
}

}  // namespace
}  // namespace korvane::time
