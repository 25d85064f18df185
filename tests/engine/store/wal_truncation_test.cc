// The write-ahead log stays under its bound while the engine's own readers search all the
// time, whoever writes: the write road, paced or not, and the projection runtime's
// commits, also both at once. A reader of another connection can still pin the log; then
// the writes go on, and the bound is met again at its own size once that reader has gone
// or the log has started again from its beginning.
#include "engine/store/wal_truncation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/store/connection_setup.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/fake_embedder.h"
#include "support/self_spawn.h"
#include "support/test_embedders.h"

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

// A projection worker's commit finds the log past the bound while a caller is about to
// write: the truncation keeps that write out until it is done (a write transaction would
// leave the checkpoint unable to start the log again), so it does not miss.
TEST_F(WalBoundTest, ATruncationAfterAProjectionCommitKeepsTheWritesOut) {
  reopen(CustomEmbedderChoice{std::make_shared<SlowEmbedder>(std::chrono::milliseconds(2), 64)});
  declare_text_projection_and_note_vectors(*engine, "tag");
  fill("memo");
  engine->wal_truncation().set_bound_bytes(0);
  ASSERT_TRUE(write(notes("note", 0, 3000)).has_value());  // vectors owed for a few seconds
  ASSERT_GT(wal_size(*engine), kBound);
  const WalBoundStats before = engine->wal_truncation().stats();
  const auto attempted = [&] {
    const WalBoundStats now = engine->wal_truncation().stats();
    return now.truncations + now.missed != before.truncations + before.missed;
  };

  // A read keeps the truncation after the next projection commit waiting at the gate.
  std::optional<ReaderGate::Pass> read(engine->wal_truncation().gate()->enter());
  engine->wal_truncation().set_bound_bytes(kBound);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!engine->wal_truncation().gate()->held() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(engine->wal_truncation().gate()->held());
  // Meanwhile a caller opens a write transaction, if the truncation lets it.
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    auto done = engine->with_writer<void>([&](sql::Connection& conn) -> Result<void> {
      if (!conn.execute_batch("BEGIN IMMEDIATE")) return fail(ErrorCode::StorageError);
      writing.store(true);
      while (!attempted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (!conn.execute_batch("COMMIT")) return fail(ErrorCode::StorageError);
      return {};
    });
    EXPECT_TRUE(done.has_value());
  });
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  while (!writing.load() && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(1ms);
  read.reset();
  writer.join();
  EXPECT_EQ(engine->wal_truncation().stats().missed, before.missed);
  EXPECT_GT(engine->wal_truncation().stats().truncations, before.truncations);
}

// Reads of the engine that outlast the bound's wait: the bound misses, and waits twice as
// long from then on, so that reads a little longer than its first wait no longer make it
// miss; once the reads are short again, it waits as long as at first.
TEST_F(WalBoundTest, AfterReadsOutlastedItsWaitTheBoundWaitsLongerUntilReadsAreShortAgain) {
  reopen();
  fill("memo");
  ReaderGate& gate = *engine->wal_truncation().gate();
  auto conn = open_managed_connection(engine->path());
  ASSERT_TRUE(conn.has_value());
  struct Step {
    std::chrono::milliseconds read;  // how long the read inside the gate lasts once the bound holds the gate
    bool missed;
  };
  const Step steps[] = {{1500ms, true}, {1500ms, false}, {1500ms, false}, {0ms, false}, {1500ms, true}};
  int next = 10'000;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(&step - steps));
    const WalBoundStats before = engine->wal_truncation().stats();
    std::optional<ReaderGate::Pass> pass;
    std::thread reader;
    if (step.read > 0ms) {
      pass.emplace(gate.enter());
      ASSERT_TRUE(conn->execute_batch("BEGIN; SELECT COUNT(*) FROM canonical_nodes;").has_value());
      reader = std::thread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!gate.held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(step.read);
        EXPECT_TRUE(conn->execute_batch("COMMIT").has_value());
        pass.reset();
      });
    }
    while (engine->wal_truncation().stats().truncations == before.truncations &&
           engine->wal_truncation().stats().missed == before.missed) {
      ASSERT_TRUE(write(notes("memo", next, 10)).has_value());
      next += 10;
    }
    if (reader.joinable()) reader.join();
    EXPECT_EQ(engine->wal_truncation().stats().missed, before.missed + (step.missed ? 1 : 0));
    EXPECT_EQ(engine->wal_truncation().stats().truncations, before.truncations + (step.missed ? 0 : 1));
  }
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

constexpr const char* kReaderDatabase = "KORVANE_WAL_READER_DATABASE";

// The marks of the reader child: it has its snapshot, and it may let go of it.
std::string reading_mark(const std::string& db) { return db + ".reading"; }
std::string release_mark(const std::string& db) { return db + ".release"; }

// The child: a connection of another process that holds a read transaction on the
// database until it is told to let go (or a minute has passed).
TEST(WalBoundChild, DISABLED_HoldsAReadTransaction) {
  const char* db = std::getenv(kReaderDatabase);
  if (db == nullptr) _exit(2);
  auto conn = open_managed_connection(db);
  if (!conn || !conn->execute_batch("BEGIN; SELECT COUNT(*) FROM canonical_nodes;")) _exit(3);
  std::ofstream(reading_mark(db)).put('1');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(release_mark(db)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  _exit(conn->execute_batch("COMMIT") ? 0 : 4);
}

// A reader in another process, from start() until leave().
class OutsideReader {
 public:
  explicit OutsideReader(std::string db) : db_(std::move(db)) {}
  ~OutsideReader() { leave(); }
  void start() {
    std::vector<std::string> environment = current_environment();
    environment.push_back(std::string(kReaderDatabase) + "=" + db_);
    child_ = std::thread([this, environment] {
      status_ = run_test_in_child("WalBoundChild.DISABLED_HoldsAReadTransaction", environment,
                                  std::chrono::steady_clock::now() + std::chrono::minutes(2));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(reading_mark(db_)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(reading_mark(db_))) << "the reader never began";
  }
  // Lets the reader finish and waits until its process has exited.
  void leave() {
    if (!child_.joinable()) return;
    std::ofstream(release_mark(db_)).put('1');
    child_.join();
    EXPECT_EQ(status_, 0);
    std::filesystem::remove(reading_mark(db_));
    std::filesystem::remove(release_mark(db_));
  }

 private:
  std::string db_;
  std::thread child_;
  int status_ = -1;
};

// A reader the bound cannot see go (a connection of this process, or of another one) pins
// the log while it grows well past the bound; then it goes, and something may happen to
// the log. From then on every write leaves the log under twice the bound (these writes are
// small): the bound acts at its own size again.
TEST_F(WalBoundTest, AfterAReaderCameAndWentTheBoundActsAtItsOwnSizeAgain) {
  struct Case {
    const char* name;
    bool other_process;
    std::function<void(Engine&, sql::Connection&)> after_it_went;
  };
  const Case cases[] = {
      {"a reader of another process went", true, [](Engine&, sql::Connection&) {}},
      {"a reader of another process went, and an erasure truncated the log", true,
       [](Engine& e, sql::Connection&) { ASSERT_TRUE(e.erase_source("no such source").has_value()); }},
      {"a connection of this process truncated the log after its read", false,
       [](Engine&, sql::Connection& conn) {
         ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
       }},
      {"a connection of this process copied the log back whole after its read: the next write starts it "
       "again from its beginning",
       false,
       [](Engine&, sql::Connection& conn) {
         ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE)").has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    fill("memo");
    auto local = open_managed_connection(engine->path());
    ASSERT_TRUE(local.has_value());
    OutsideReader outside(engine->path());
    if (c.other_process) {
      ASSERT_NO_FATAL_FAILURE(outside.start());
    } else {
      ASSERT_TRUE(local->execute_batch("BEGIN; SELECT COUNT(*) FROM canonical_nodes;").has_value());
    }
    const WalBoundStats before = engine->wal_truncation().stats();
    // Up to the write that missed for the 8th time: about three times the bound.
    int next = 10'000;
    while (engine->wal_truncation().stats().missed < before.missed + 8) {
      ASSERT_TRUE(write(notes("memo", next, 10)).has_value());
      next += 10;
    }
    ASSERT_EQ(engine->wal_truncation().stats().truncations, before.truncations);
    ASSERT_GT(wal_size(*engine), 2 * kBound);

    if (c.other_process) {
      outside.leave();
    } else {
      ASSERT_TRUE(local->execute_batch("COMMIT").has_value());
    }
    ASSERT_NO_FATAL_FAILURE(c.after_it_went(*engine, *local));
    // Four times the bound written, in writes of ten notes.
    uint64_t largest = 0;
    for (const int end = next + 4 * (next - 10'000) / 3; next < end; next += 10) {
      ASSERT_TRUE(write(notes("memo", next, 10)).has_value());
      largest = std::max(largest, wal_size(*engine));
    }
    EXPECT_LT(largest, 2 * kBound);
    EXPECT_GT(engine->wal_truncation().stats().truncations, before.truncations);
  }
}

}  // namespace
}  // namespace korvane::testing
