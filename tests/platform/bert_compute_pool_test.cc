// The encoder's compute pool: every task runs exactly once, concurrent callers share
// the pool, thread limits hold, a failing task reaches its caller, and idle workers
// sleep once no caller keeps them awake.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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
      // Half of the callers keep the workers awake between their jobs.
      std::optional<ComputePool::KeepAwake> awake;
      if (c % 2 == 0) awake.emplace(pool, static_cast<size_t>(c % 4));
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

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

TEST(ComputePool, WorkersSleepOnceNothingKeepsThemAwake) {
  ComputePool pool(7);
  std::atomic<int> ran{0};
  {
    ComputePool::KeepAwake awake(pool, 0);
    for (int job = 0; job < 20; ++job) pool.parallel_for(64, 0, [&](size_t) { ++ran; });
    // Kept awake with no job: the workers poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ran.load(), 20 * 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past their last spin
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Seven spinning workers would burn 1.4 s of CPU here.
  EXPECT_LT(process_cpu_seconds() - before, 0.1);
}

}  // namespace
}  // namespace korvane::bert
