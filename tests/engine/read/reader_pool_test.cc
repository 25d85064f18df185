#include "engine/read/reader_pool.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "support/recording_subscriber.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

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
  auto wait_depth = [&](size_t worker, size_t depth) {
    while (pool.queue_depth(worker) != depth) std::this_thread::yield();
  };
  call_async([&](ReaderContext&) {  // worker 0, held
    started.count_down();
    release.wait();
    return 0;
  });
  started.wait();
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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered.load());
  EXPECT_EQ(pool.queue_depth(0), 4u);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread stopper([&] { pool.shutdown(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release.count_down();
  slow.join();
  queued.join();
  stopper.join();
  auto late = pool.dispatch<int>([](ReaderContext&) { return 3; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), DispatchFailure::Closing);
  pool.shutdown();  // again: returns at once
}

TEST(ReaderPool, AWorkerEndedByAFaultFailsItsCallerThenRefusesLaterOnes) {
  TempDir dir;
  ReaderWorkerPool pool(connections(dir.file("mem.db"), 2), nullptr);
  auto faulted = pool.dispatch<int>([](ReaderContext&) -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error(), DispatchFailure::NoAnswer);
  auto other = pool.dispatch<int>([](ReaderContext& ctx) { return static_cast<int>(ctx.index); });
  EXPECT_EQ(other.value_or(-1), 1);  // the other worker still serves
  auto gone = pool.dispatch<int>([](ReaderContext&) { return 0; });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), DispatchFailure::Closing);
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
    EXPECT_EQ(failed.error().code(), ErrorCode::StorageError);
  }
  auto events = recorder->take_events();
  ASSERT_EQ(events.size(), 8u);
  // "no such table" is SQLITE_ERROR (1), which has no name of its own.
  for (const auto& event : events) {
    EXPECT_EQ(event, (lifecycle::LifecycleEvent{"SQLITE_UNKNOWN", lifecycle::EventSurface::Error,
                                                lifecycle::EventPhase::Failed, lifecycle::EventSource::Sqlite}));
  }
  for (int round = 0; round < 8; ++round) {
    auto ok = engine.dispatch_read<bool>([](ReaderContext& ctx) -> sql::SqlResult<bool> {
      return !ctx.connection.in_transaction();
    });
    EXPECT_TRUE(ok.value_or(false));
  }
}

}  // namespace
}  // namespace korvane
