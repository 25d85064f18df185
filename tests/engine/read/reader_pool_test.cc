/*
 * Exercises ReaderWorkerPool, which gives each connection it is handed to one worker and sends
 * each dispatch to the next worker in turn. Each worker holds a bounded queue, and a caller whose
 * worker's queue is full waits even while another worker is idle. A dispatch returns the request's
 * own result or a DispatchFailure: Closing after shutdown or once the chosen worker has ended,
 * NoAnswer when the request throws, and Interrupted when a time::Interruption says the caller
 * gives up. The last test goes through Engine::dispatch_read, where an SQLite failure becomes
 * StorageError and a lifecycle event.
 */
#include "engine/read/reader_pool.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "support/recording_subscriber.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Counts to ?1 in SQLite's virtual machine: about a second per ten million on this kind
// of machine, so 10^12 would run for days.
constexpr std::string_view kCountTo =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT COUNT(*) FROM c";

// A request that counts to `n` in its own snapshot; the code of its failure (0 on
// success) goes to `*failure` when given.
std::function<sql::SqlResult<int64_t>(ReaderContext&)> counting(int64_t n, std::atomic<bool>* entered = nullptr,
                                                                std::atomic<int>* failure = nullptr) {
  // The attributed reader transaction opens before entered is set, so an interruption that waits
  // for entered counts its questions only once the snapshot is open. failure gets 0 or the error's
  // code, and a count that returns no row gives -1.
  return [=](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
    auto tx = begin_attributed_reader_tx(ctx);
    if (!tx) return std::unexpected(tx.error());
    if (entered != nullptr) entered->store(true);
    auto count = ctx.connection.query_int64(kCountTo, n);
    if (failure != nullptr) failure->store(count ? 0 : count.error().code);
    if (!count) return std::unexpected(count.error());
    return count->value_or(-1);
  };
}

// One connection per worker, all on the same file.
std::vector<sql::Connection> connections(const std::string& path, size_t n) {
  std::vector<sql::Connection> out;
  for (size_t i = 0; i < n; ++i) {
    auto conn = open_managed_connection(path);
    EXPECT_TRUE(conn.has_value());
    out.push_back(std::move(*conn));
  }
  return out;
}

TEST(ReaderPool, RequestsVisitTheWorkersRoundRobin) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 8), nullptr);
  std::vector<uint64_t> visited;
  for (int i = 0; i < 16; ++i) {
    // Each dispatch returns before the next one starts, so the indexes show only turn order: 16
    // requests over 8 workers give 0..7 twice.
    auto index = pool.dispatch<uint64_t>([](ReaderContext& ctx) { return ctx.index; });
    ASSERT_TRUE(index.has_value());
    visited.push_back(*index);
  }
  EXPECT_EQ(visited, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ReaderPool, AFullQueueMakesTheCallerWaitEvenWhileOthersAreIdle) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 2), nullptr);
  std::latch started(1), release(1);
  std::vector<std::thread> callers;
  auto call_async = [&](std::function<int(ReaderContext&)> work) {
    callers.emplace_back([&pool, work = std::move(work)] { (void)pool.dispatch<int>(work); });
  };
  // queue_depth counts waiting requests, not the running one: with worker 0 held, four queued
  // requests read as 4.
  auto wait_depth = [&](size_t worker, size_t depth) {
    while (pool.queue_depth(worker) != depth) std::this_thread::yield();
  };
  call_async([&](ReaderContext&) {  // worker 0, held
    started.count_down();
    release.wait();
    return 0;
  });
  started.wait();
  // Each round, a synchronous dispatch takes worker 1's turn and an async one takes worker 0's
  // turn and waits in its queue. Waiting for the depth keeps the turns in this order.
  for (size_t queued = 1; queued <= 4; ++queued) {
    EXPECT_EQ(pool.dispatch<int>([](ReaderContext& ctx) { return static_cast<int>(ctx.index); }).value_or(-1), 1);
    call_async([](ReaderContext&) { return 0; });  // worker 0's queue
    wait_depth(0, queued);
  }
  EXPECT_EQ(pool.dispatch<int>([](ReaderContext& ctx) { return static_cast<int>(ctx.index); }).value_or(-1), 1);
  // The next request goes to worker 0, whose queue is full: its caller waits although
  // worker 1 is idle.
  std::atomic<bool> entered{false};
  std::thread blocked([&] {
    (void)pool.dispatch<int>([](ReaderContext&) { return 0; });
    entered.store(true);
  });
  // Passing 100 ms without entering, with the depth still 4, shows the caller waits rather than
  // moving to worker 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered.load());
  EXPECT_EQ(pool.queue_depth(0), 4u);
  // Releasing the held request drains worker 0's queue and lets the blocked caller in.
  release.count_down();
  blocked.join();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(entered.load());
}

TEST(ReaderPool, ShutdownAnswersQueuedRequestsThenRefusesNewOnes) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 1), nullptr);
  std::latch started(1), release(1);
  std::thread slow([&] {
    auto answer = pool.dispatch<int>([&](ReaderContext&) {
      started.count_down();
      release.wait();
      return 1;
    });
    EXPECT_EQ(answer.value_or(-1), 1);
  });
  started.wait();
  std::thread queued([&] {
    auto answer = pool.dispatch<int>([](ReaderContext&) { return 2; });
    EXPECT_EQ(answer.value_or(-1), 2);  // accepted before the shutdown request: answered
  });
  while (pool.queue_depth(0) != 1) std::this_thread::yield();  // accepted: queued behind the slow one
  // shutdown is queued on the worker like a request, so it waits behind the two already accepted.
  std::thread stopper([&] { pool.shutdown(); });
  while (pool.queue_depth(0) != 2) std::this_thread::yield();  // the shutdown request behind it
  release.count_down();
  slow.join();
  queued.join();
  stopper.join();
  // After shutdown, a dispatch is refused with Closing without running.
  auto late = pool.dispatch<int>([](ReaderContext&) { return 3; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), DispatchFailure::Closing);
  pool.shutdown();  // again: returns at once
}

TEST(ReaderPool, AWorkerEndedByAFaultFailsItsCallerThenRefusesLaterOnes) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 2), nullptr);
  // The throw ends worker 0, and its caller gets NoAnswer rather than the exception.
  auto faulted = pool.dispatch<int>([](ReaderContext&) -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error(), DispatchFailure::NoAnswer);
  auto other = pool.dispatch<int>([](ReaderContext& ctx) { return static_cast<int>(ctx.index); });
  EXPECT_EQ(other.value_or(-1), 1);  // the other worker still serves
  // The third dispatch's turn falls on worker 0 again. It is refused with Closing rather than
  // moved to worker 1.
  auto gone = pool.dispatch<int>([](ReaderContext&) { return 0; });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), DispatchFailure::Closing);
}

TEST(ReaderPool, AnInterruptionStopsTheRunningStatementAndItsReaderAnswersTheNextRequest) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 1), nullptr);
  std::atomic<bool> entered{false};
  std::atomic<int> failure{-1};
  int asked_inside = 0;
  // Returns true at its second question after the request has entered, so the give-up lands while
  // the count is running.
  const time::Interruption interruption([&] { return entered.load() && ++asked_inside == 2; });
  const auto start = std::chrono::steady_clock::now();
  auto answer = pool.dispatch(counting(1'000'000'000'000, &entered, &failure), interruption);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), DispatchFailure::Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // the statement alone: days
  // The caller returned after the statement had stopped and its snapshot had ended.
  EXPECT_EQ(failure.load() & 0xFF, 9) << "SQLITE_INTERRUPT";
  // On the same single worker, a still-open snapshot would give -1. Otherwise a fresh count of
  // 100000 must finish, which shows the interruption did not linger.
  auto next = pool.dispatch<sql::SqlResult<int64_t>>([](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
    if (ctx.connection.in_transaction()) return -1;
    return counting(100'000)(ctx);
  });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->value_or(0), 100'000);
}

// A request queued behind one whose caller gives up runs untouched, whenever the give-up
// lands: before, while or after the first request's statement ends.
TEST(ReaderPool, AGiveUpNeverReachesTheNextRequestOnTheSameReader) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 1), nullptr);
  // The fixed seed gives the same 40 lengths on every run.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int64_t> length(50'000, 1'000'000);
  int answered = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Varying the length moves the end of the first statement before, around or after the give-up.
    const int64_t first_length = length(random);
    std::atomic<bool> entered{false};
    std::thread first([&] {
      // Requested at its second question once inside: about 50-100 ms into the count,
      // near the end of the shorter ones.
      int asked = 0;
      const time::Interruption interruption([&] { return entered.load() && ++asked == 2; });
      auto answer = pool.dispatch(counting(first_length, &entered), interruption);
      if (answer) {
        EXPECT_EQ(answer->value_or(0), first_length);
        ++answered;
      } else {
        EXPECT_EQ(answer.error(), DispatchFailure::Interrupted);
      }
    });
    while (!entered.load()) std::this_thread::yield();
    // Dispatched once the first request is inside, so it waits in the single worker's queue.
    // Adding round makes each answer distinct.
    auto second = pool.dispatch(counting(10'000 + round));
    first.join();
    ASSERT_TRUE(second.has_value());
    // The second request's own SQL result must be a success, with no interruption carried over.
    ASSERT_TRUE(second->has_value()) << second->error().message;
    EXPECT_EQ(**second, 10'000 + round);
  }
  // Only reported, not checked: how many first requests finished before their give-up.
  std::printf("%d of 40 first requests answered before their caller gave up\n", answered);
}

TEST(ReaderPool, ACallerThatGivesUpBeforeItsRequestRunsReturnsAtOnceAndTheRequestNeverRuns) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 1), nullptr);
  std::latch started(1), release(1);
  std::thread holder([&] {
    (void)pool.dispatch<int>([&](ReaderContext&) {
      started.count_down();
      release.wait();
      return 0;
    });
  });
  started.wait();
  // Says to give up at its first question.
  const time::Interruption at_once([] { return true; });
  std::atomic<int> ran{0};
  // Queued behind the held request.
  auto queued = pool.dispatch<int>([&](ReaderContext&) { return ++ran; }, at_once);
  // The caller returns without waiting for the held request to finish.
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), DispatchFailure::Interrupted);
  // Waiting for room in a full queue (the abandoned request keeps its slot until the worker
  // skips it).
  std::vector<std::thread> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back([&] { (void)pool.dispatch<int>([](ReaderContext&) { return 0; }); });
  }
  while (pool.queue_depth(0) != 4) std::this_thread::yield();
  // The queue holds the abandoned request and three fillers, 4 in all, so this caller would wait
  // for room. It gives up instead.
  auto full = pool.dispatch<int>([&](ReaderContext&) { return ++ran; }, at_once);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), DispatchFailure::Interrupted);
  release.count_down();
  holder.join();
  for (auto& filler : fillers) filler.join();
  // The pool still serves after the abandoned requests, and ran at 0 shows neither of them ran.
  EXPECT_EQ(pool.dispatch<int>([](ReaderContext&) { return 7; }).value_or(-1), 7);
  EXPECT_EQ(ran.load(), 0);
}

TEST(EngineReads, SqliteFailureIsStorageErrorAfterItsEventAndTheWorkerGoesOn) {
  TempDir dir;
  auto opened = Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{});
  ASSERT_TRUE(opened.has_value());
  Engine& engine = *opened->engine;
  auto recorder = std::make_shared<testing::RecordingSubscriber>();
  engine.attach_subscriber(recorder);

  for (int round = 0; round < 8; ++round) {  // every worker once
    auto failed = engine.dispatch_read<int64_t>([](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
      auto tx = begin_attributed_reader_tx(ctx);
      if (!tx) return std::unexpected(tx.error());
      auto value = ctx.connection.query_int64("SELECT COUNT(*) FROM no_such_table");
      if (!value) return std::unexpected(value.error());
      return value->value_or(0);
    });
    ASSERT_FALSE(failed.has_value());
    // Each SQLite failure reaches the caller as StorageError.
    EXPECT_EQ(failed.error().code(), ErrorCode::StorageError);
  }
  auto events = recorder->take_events();
  // Exactly one event for each failed read.
  ASSERT_EQ(events.size(), 8u);
  // "no such table" is SQLITE_ERROR (1), which has no name of its own.
  for (const auto& event : events) {
    EXPECT_EQ(event, (lifecycle::LifecycleEvent{"SQLITE_UNKNOWN", lifecycle::EventSurface::Error,
                                                lifecycle::EventPhase::Failed, lifecycle::EventSource::Sqlite}));
  }
  // The same number of reads again. Each must find its connection outside a transaction, which
  // shows the failed read's snapshot ended.
  for (int round = 0; round < 8; ++round) {
    auto ok = engine.dispatch_read<bool>([](ReaderContext& ctx) -> sql::SqlResult<bool> {
      return !ctx.connection.in_transaction();
    });
    EXPECT_TRUE(ok.value_or(false));
  }
}

}  // namespace
}  // namespace korvane
