// The write-ahead log stays under its bound while the engine's own readers search all the
// time, whoever writes: the write road, paced or not, and the projection runtime's
// commits. A reader of another connection can still pin the log; then the writes go on
// and the bound is met once that reader lets go.
#include "engine/store/wal_truncation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kBound = 1024 * 1024;

// Each note carries one of 200 tags, so a search for a tag reads a few rows: the searches
// stay short even on a slow machine, and the test is about the log, not their speed.
std::vector<PreparedWrite> notes(const std::string& kind, int first, int n) {
  std::vector<PreparedWrite> items;
  for (int i = first; i < first + n; ++i) {
    items.push_back(make_node(kind, R"({"text":"words of note )" + std::to_string(i) + " tag" + std::to_string(i % 200) +
                                        R"( in the log"})"));
  }
  return items;
}

// Threads that search the engine in a loop until stopped; every search must succeed.
class Searchers {
 public:
  Searchers(Engine& engine, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &engine, i] {
        HybridSearchRequest request;
        request.query = "tag" + std::to_string(17 * (i + 1));
        while (!stop_.load()) {
          auto found = engine.search_reranked_view_with_limit(request);
          (found ? searches_ : failures_).fetch_add(1);
        }
      });
    }
  }
  ~Searchers() { stop(); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  uint64_t searches() const { return searches_.load(); }
  uint64_t failures() const { return failures_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> searches_{0}, failures_{0};
  std::vector<std::thread> threads_;
};

uint64_t wal_size(const Engine& engine) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(engine.path() + "-wal", ec);
  return ec ? 0 : size;
}

class WalBoundTest : public EngineTest {
 protected:
  void SetUp() override {}  // each test opens the engine it needs

  void fill(const std::string& kind) {
    for (int batch = 0; batch < 4; ++batch) ASSERT_TRUE(write(notes(kind, batch * 500, 500)).has_value());
    engine->wal_truncation().set_bound_bytes(kBound);
    ASSERT_TRUE(write(notes(kind, 2000, 1)).has_value());  // past the new bound: truncated
    ASSERT_EQ(wal_size(*engine), 0u);
  }
};

// Paced and unpaced writers of ten notes beside three searching threads: the log never
// reaches three times its bound.
TEST_F(WalBoundTest, TheLogStaysBoundedBesideSearchersPacedOrNot) {
  reopen();
  fill("memo");
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    const WalBoundStats before = engine->wal_truncation().stats();
    Searchers searchers(*engine, 3);
    uint64_t largest = 0;
    for (int i = 0; i < 250; ++i) {
      ASSERT_TRUE(write(notes("memo", 10'000 + i * 10, 10)).has_value());
      largest = std::max(largest, wal_size(*engine));
      if (paced) std::this_thread::sleep_for(2ms);
    }
    searchers.stop();
    EXPECT_LT(largest, 3 * kBound);
    EXPECT_GT(engine->wal_truncation().stats().truncations, before.truncations);
    EXPECT_GT(searchers.searches(), 0u);
    EXPECT_EQ(searchers.failures(), 0u);
  }
}

// With no write at all, the projection runtime's commits alone keep the log bounded.
TEST_F(WalBoundTest, TheProjectionCommitsKeepTheLogBoundedToo) {
  reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(64)});
  declare_text_projection_and_note_vectors(*engine, "tag");
  fill("memo");
  ASSERT_TRUE(write(notes("note", 0, 3000)).has_value());  // vectors owed; the writer is done
  const uint64_t after_write = engine->wal_truncation().stats().truncations;
  Searchers searchers(*engine, 3);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> largest{0};
  std::thread sampler([&] {
    while (!done.load()) {
      largest.store(std::max(largest.load(), wal_size(*engine)));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto drained = engine->drain(120'000);
  done.store(true);
  sampler.join();
  searchers.stop();
  ASSERT_TRUE(drained.has_value()) << drained.error().code_name();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 3000);
  EXPECT_LT(largest.load(), 3 * kBound);
  EXPECT_GT(engine->wal_truncation().stats().truncations, after_write);
  EXPECT_EQ(searchers.failures(), 0u);
}

// A reader the engine does not own keeps the log from being truncated: every write still
// succeeds at once, and once that reader has finished a later write brings the log back
// under the bound.
TEST_F(WalBoundTest, AForeignReaderDelaysTheBoundButNeverAWrite) {
  reopen();
  fill("memo");
  auto foreign = open_managed_connection(engine->path());
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(foreign->execute_batch("BEGIN; SELECT COUNT(*) FROM canonical_nodes;").has_value());
  const WalBoundStats before = engine->wal_truncation().stats();
  int next = 10'000;
  while (wal_size(*engine) <= 2 * kBound) {
    ASSERT_TRUE(write(notes("memo", next, 10)).has_value());
    next += 10;
  }
  EXPECT_EQ(engine->wal_truncation().stats().truncations, before.truncations);
  EXPECT_GT(engine->wal_truncation().stats().missed, before.missed);

  ASSERT_TRUE(foreign->execute_batch("COMMIT").has_value());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (engine->wal_truncation().stats().truncations == before.truncations &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(write(notes("memo", next, 10)).has_value());
    next += 10;
  }
  EXPECT_GT(engine->wal_truncation().stats().truncations, before.truncations);
  EXPECT_LT(wal_size(*engine), kBound);
}

}  // namespace
}  // namespace korvane::testing
