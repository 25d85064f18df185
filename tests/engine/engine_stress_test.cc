/*
 * Stress-tests engine opening and closing. Two hundred open/close cycles must end with the
 * process's thread and descriptor counts back at their baseline and the lock free. In a second
 * test, eight reader threads each send 200 reads while the engine closes at a varied moment, and
 * each read must either answer or fail with ClosingError.
 */
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/process_probe.h"
#include "support/test_support.h"

namespace korvane {
namespace {

TEST(EngineStress, OpenAndCloseTwoHundredTimesLeaksNothing) {
  testing::TempDir dir;
  std::string path = dir.file("mem.db");
  { auto warm = Engine::open_with_choice(path, NoEmbedderChoice{}); ASSERT_TRUE(warm.has_value()); }
  size_t threads = testing::count_threads();
  size_t descriptors = testing::count_descriptors();
  for (int i = 0; i < 200; ++i) {
    auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
    ASSERT_TRUE(opened.has_value()) << i;
    // Even rounds close explicitly; odd rounds close when the OpenedEngine goes out of scope at
    // the end of the iteration. Both paths must release everything.
    if (i % 2 == 0) {
      opened->engine->close();
    }  // odd rounds close by dropping
  }
  EXPECT_EQ(testing::settled_thread_count(threads), threads);
  EXPECT_EQ(testing::count_descriptors(), descriptors);
  EXPECT_TRUE(Engine::open_with_choice(path, NoEmbedderChoice{}).has_value());  // the lock was released
}

TEST(EngineStress, ReadsRacingACloseAnswerOrSayClosing) {
  testing::TempDir dir;
  for (int round = 0; round < 10; ++round) {
    auto opened = Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{});
    ASSERT_TRUE(opened.has_value());
    // This copied shared_ptr keeps the Engine object alive for the readers after close.
    std::shared_ptr<Engine> engine = opened->engine;
    std::atomic<int> answered{0}, closing{0}, other{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          auto r = engine->dispatch_read<int64_t>([](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
            auto v = ctx.connection.query_int64("SELECT COUNT(*) FROM canonical_nodes");
            if (!v) return std::unexpected(v.error());
            return v->value_or(0);
          });
          if (r) {
            answered.fetch_add(1);
          } else if (r.error().code() == ErrorCode::ClosingError) {
            closing.fetch_add(1);
          } else {
            other.fetch_add(1);
          }
        }
      });
    }
    // The readers spin until this flag is set, so all eight start together.
    go.store(true);
    // The close lands after `round` milliseconds, from 0 to 9, to vary how many reads get in
    // before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    engine->close();
    for (auto& t : readers) t.join();
    EXPECT_EQ(other.load(), 0);
    // 8 threads × 200 reads = 1600, so every read is either answered or refused as closing.
    EXPECT_EQ(answered.load() + closing.load(), 1600);
  }
}

}  // namespace
}  // namespace korvane
