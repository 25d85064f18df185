// The record of the locks a thread holds, and the timed lock made of a mutex and a
// condition variable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/sync/held_locks.h"
#include "platform/sync/timed_lock.h"

namespace korvane::sync {
namespace {

using namespace std::chrono_literals;

TEST(HeldLocks, AMarkIsSeenOnlyByItsThreadAndOnlyWhileItLives) {
  int first = 0, second = 0;
  EXPECT_EQ(held_by_this_thread(&first), nullptr);
  {
    HeldLockMark a(&first, "first lock");
    HeldLockMark b(&second, "second lock");
    EXPECT_STREQ(held_by_this_thread(&first), "first lock");
    EXPECT_STREQ(held_by_this_thread(&second), "second lock");
    std::thread([&] { EXPECT_EQ(held_by_this_thread(&first), nullptr); }).join();
    // Moving keeps the mark; the moved-from one releases nothing.
    HeldLockMark moved = std::move(a);
    a.release();
    EXPECT_STREQ(held_by_this_thread(&first), "first lock");
    moved.release();
    EXPECT_EQ(held_by_this_thread(&first), nullptr);
    EXPECT_STREQ(held_by_this_thread(&second), "second lock");
    // Released out of the order they were made in: each takes away its own entry.
    HeldLockMark again(&first, "first lock");
    b.release();
    EXPECT_EQ(held_by_this_thread(&second), nullptr);
    EXPECT_STREQ(held_by_this_thread(&first), "first lock");
    b = std::move(again);
    EXPECT_STREQ(held_by_this_thread(&first), "first lock");
  }
  EXPECT_EQ(held_by_this_thread(&first), nullptr);
  EXPECT_EQ(held_by_this_thread(&second), nullptr);
}

TEST(TimedLock, ATakerGivesUpWhileItIsHeldAndGetsItOnceLetGo) {
  TimedLock lock;
  std::unique_lock held(lock);
  auto other = std::async(std::launch::async, [&] {
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_for(20ms));
    const bool taken = lock.try_lock_for(std::chrono::hours(1));
    if (taken) lock.unlock();
    return taken;
  });
  std::this_thread::sleep_for(50ms);
  held.unlock();
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Two threads adding to a plain counter under the lock, one with lock(), one with timed
// attempts: the count is exact (and a thread sanitizer sees what the lock orders).
TEST(TimedLock, ItExcludesEveryOtherHolder) {
  TimedLock lock;
  int64_t counter = 0;
  constexpr int kRounds = 20000;
  std::thread plain([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard guard(lock);
      ++counter;
    }
  });
  std::thread timed([&] {
    for (int i = 0; i < kRounds;) {
      std::unique_lock guard(lock, std::defer_lock);
      if (!guard.try_lock_for(1ms)) continue;
      ++counter;
      ++i;
    }
  });
  plain.join();
  timed.join();
  EXPECT_EQ(counter, 2 * kRounds);
}

}  // namespace
}  // namespace korvane::sync
