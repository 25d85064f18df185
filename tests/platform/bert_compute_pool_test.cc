// The encoder's compute pool: every task runs exactly once, concurrent callers share
// the pool, thread limits hold, and a failing task reaches its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/bert/compute_pool.h"

namespace korvane::bert {
namespace {

TEST(ComputePool, RunsEveryTaskOnceFromManyCallers) {
  ComputePool pool(5);
  EXPECT_EQ(pool.max_threads(), 6u);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        const size_t count = 1 + (c * 37 + round * 11) % 300;
        std::vector<std::atomic<int>> hits(count);
        pool.parallel_for(count, static_cast<size_t>(c % 4), [&](size_t i) { hits[i].fetch_add(1); });
        for (auto& h : hits) {
          if (h.load() != 1) ++failures;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  pool.parallel_for(0, 0, [](size_t) { FAIL() << "no task expected"; });
}

TEST(ComputePool, HonoursTheThreadLimit) {
  ComputePool pool(7);
  for (size_t limit : {1u, 2u, 3u}) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, peak{0};
    pool.parallel_for(64, limit, [&](size_t) {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_LE(static_cast<size_t>(peak.load()), limit);
    if (limit == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST(ComputePool, WorksWithoutWorkers) {
  ComputePool pool(0);
  std::atomic<int> sum{0};
  pool.parallel_for(100, 0, [&](size_t i) { sum += static_cast<int>(i); });
  EXPECT_EQ(sum.load(), 4950);
}

TEST(ComputePool, RethrowsTheFirstFailureAndStaysUsable) {
  ComputePool pool(3);
  for (size_t limit : {1u, 0u}) {
    EXPECT_THROW(pool.parallel_for(50, limit,
                                   [](size_t i) {
                                     if (i == 17) throw std::runtime_error("task 17");
                                   }),
                 std::runtime_error);
  }
  std::atomic<int> ran{0};
  pool.parallel_for(40, 0, [&](size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 40);
}

}  // namespace
}  // namespace korvane::bert
