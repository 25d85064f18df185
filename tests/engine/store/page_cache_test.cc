// The engine's page cache: its own operations, allocation failures turned into "no page",
// and SQLite running on it (installed process-wide for this test binary), from several
// threads at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/pcache2/page_cache.h"
#include "engine/store/pcache2/page_memory.h"
#include "engine/store/pcache2/pcache2_methods.h"
#include "platform/sqlite/connection.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using pcache2::PageCache;

// Counts allocations and releases; when armed, fails the Nth allocation (1-based), and
// every later one too when `sticky`.
struct CountingAllocator {
  static inline std::atomic<long> calls{0};
  static inline std::atomic<long> live{0};
  static inline std::atomic<long> fail_on{0};
  static inline std::atomic<bool> sticky{false};

  static void* allocate(size_t size) {
    long n = ++calls;
    if (fail_on != 0 && (n == fail_on || (sticky && n > fail_on))) return nullptr;
    void* block = pcache2::system_page_allocator().allocate(size);
    if (block) ++live;
    return block;
  }
  static void release(void* block) {
    --live;
    pcache2::system_page_allocator().release(block);
  }
};

constexpr pcache2::PageAllocator kCounting{CountingAllocator::allocate, CountingAllocator::release};

// Installs the counting allocator for one test; `fail_on` 0 never fails.
class AllocatorScope {
 public:
  explicit AllocatorScope(long fail_on = 0, bool sticky = false) {
    CountingAllocator::calls = 0;
    CountingAllocator::live = 0;
    CountingAllocator::fail_on = fail_on;
    CountingAllocator::sticky = sticky;
    previous_ = pcache2::set_page_allocator(&kCounting);
  }
  ~AllocatorScope() { pcache2::set_page_allocator(previous_); }
  void arm(long fail_on) {
    CountingAllocator::calls = 0;
    CountingAllocator::fail_on = fail_on;
  }

 private:
  const pcache2::PageAllocator* previous_;
};

bool all_zero(const void* block, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

TEST(PageCache, FetchHonoursTheCreateFlagAndHandsOutZeroFilledAlignedPages) {
  for (int flag : {0, 1, 2}) {
    SCOPED_TRACE(flag);
    PageCache cache(4096, 40, true);
    EXPECT_EQ(cache.page_count(), 0);
    sqlite3_pcache_page* page = cache.fetch(7, flag);
    if (flag == 0) {
      EXPECT_EQ(page, nullptr);
      EXPECT_EQ(cache.page_count(), 0);
      continue;
    }
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(all_zero(page->pBuf, 4096));
    EXPECT_TRUE(all_zero(page->pExtra, 40));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page->pBuf) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page->pExtra) % 16, 0u);
    static_cast<char*>(page->pBuf)[0] = 'x';
    cache.unpin(page, false);
    // The unpinned page keeps its content and comes back pinned to any fetch.
    EXPECT_EQ(cache.fetch(7, 0), page);
    EXPECT_EQ(static_cast<char*>(page->pBuf)[0], 'x');
    EXPECT_EQ(cache.page_count(), 1);
  }
}

TEST(PageCache, UnpinWithDiscardDropsThePageAndANullPageIsIgnored) {
  PageCache cache(512, 0, true);
  sqlite3_pcache_page* page = cache.fetch(3, 1);
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->pExtra, nullptr);  // a zero extra size still gets an extra area
  cache.unpin(nullptr, true);
  cache.unpin(page, true);
  EXPECT_EQ(cache.page_count(), 0);
  EXPECT_EQ(cache.fetch(3, 0), nullptr);
}

TEST(PageCache, AFullCacheEvictsOnlyUnpinnedPagesAndOnlyWhenPurgeable) {
  {  // purgeable, both unpinned: exactly one of them goes
    PageCache cache(512, 8, true);
    cache.set_max_pages(2);
    cache.unpin(cache.fetch(1, 1), false);
    cache.unpin(cache.fetch(2, 1), false);
    ASSERT_NE(cache.fetch(3, 1), nullptr);
    EXPECT_EQ(cache.page_count(), 2);
    EXPECT_EQ((cache.fetch(1, 0) != nullptr) + (cache.fetch(2, 0) != nullptr), 1);
  }
  {  // purgeable, both pinned: nothing goes and the cache grows past its size
    PageCache cache(512, 8, true);
    cache.set_max_pages(2);
    sqlite3_pcache_page* one = cache.fetch(1, 1);
    sqlite3_pcache_page* two = cache.fetch(2, 1);
    ASSERT_NE(cache.fetch(3, 2), nullptr);
    EXPECT_EQ(cache.page_count(), 3);
    EXPECT_EQ(cache.fetch(1, 0), one);
    EXPECT_EQ(cache.fetch(2, 0), two);
  }
  {  // not purgeable: never evicts
    PageCache cache(512, 8, false);
    cache.set_max_pages(2);
    for (uint32_t key = 1; key <= 5; ++key) cache.unpin(cache.fetch(key, 1), false);
    EXPECT_EQ(cache.page_count(), 5);
  }
}

TEST(PageCache, TruncateDropsEveryPageFromTheLimitOnPinnedOrNot) {
  PageCache cache(512, 8, true);
  cache.fetch(3, 1);
  cache.unpin(cache.fetch(5, 1), false);
  cache.fetch(9, 1);
  cache.fetch(0xFFFFFFFFu, 1);  // compared unsigned
  cache.truncate(5);
  EXPECT_EQ(cache.page_count(), 1);
  EXPECT_NE(cache.fetch(3, 0), nullptr);
  EXPECT_EQ(cache.fetch(5, 0), nullptr);
  EXPECT_EQ(cache.fetch(9, 0), nullptr);
}

TEST(PageCache, RekeyReplacesThePageUnderTheNewKeyAndKeepsThePinnedState) {
  PageCache cache(512, 8, true);
  sqlite3_pcache_page* moved = cache.fetch(4, 1);
  static_cast<char*>(moved->pBuf)[0] = 'm';
  cache.unpin(cache.fetch(7, 1), false);
  ASSERT_EQ(cache.page_count(), 2);

  cache.rekey(moved, 4, 7);
  EXPECT_EQ(cache.page_count(), 1);
  EXPECT_EQ(cache.fetch(4, 0), nullptr);
  // Still pinned: neither a shrink nor a full cache takes it.
  cache.shrink();
  cache.set_max_pages(1);
  ASSERT_NE(cache.fetch(8, 1), nullptr);
  EXPECT_EQ(cache.page_count(), 2);
  EXPECT_EQ(cache.fetch(7, 0), moved);
  EXPECT_EQ(static_cast<char*>(moved->pBuf)[0], 'm');

  // An unpinned page moves with its unpinned state: a shrink then takes it.
  cache.unpin(moved, false);
  cache.rekey(moved, 7, 12);
  cache.shrink();
  EXPECT_EQ(cache.fetch(12, 0), nullptr);
  EXPECT_EQ(cache.page_count(), 1);
}

TEST(PageCache, ShrinkFreesUnpinnedPagesOnly) {
  PageCache cache(512, 8, true);
  cache.fetch(1, 1);
  cache.fetch(2, 1);
  cache.shrink();
  EXPECT_EQ(cache.page_count(), 2);
  cache.unpin(cache.fetch(2, 0), false);
  cache.shrink();
  EXPECT_EQ(cache.page_count(), 1);
  EXPECT_NE(cache.fetch(1, 0), nullptr);
}

// Each page takes three allocations (record, page buffer, extra area); whichever fails,
// the fetch answers "no page", nothing leaks and the cache keeps working.
TEST(PageCache, AnAllocationFailureOnTheNthCallIsNoPage) {
  for (long n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    AllocatorScope allocator;
    {
      PageCache cache(1024, 24, true);
      ASSERT_NE(cache.fetch(1, 1), nullptr);
      allocator.arm(n);
      EXPECT_EQ(cache.fetch(2, 2), nullptr);
      EXPECT_EQ(cache.page_count(), 1);
      EXPECT_EQ(CountingAllocator::live, 3);
      EXPECT_NE(cache.fetch(2, 2), nullptr);
      EXPECT_EQ(cache.page_count(), 2);
    }
    EXPECT_EQ(CountingAllocator::live, 0);
  }
}

// Several threads on one cache: every call holds the cache's mutex.
TEST(PageCache, CallsFromSeveralThreadsOnOneCacheAreSerialized) {
  PageCache cache(256, 16, true);
  cache.set_max_pages(32);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (uint32_t i = 0; i < 2000; ++i) {
        uint32_t key = t * 100000 + i % 64;
        sqlite3_pcache_page* page = cache.fetch(key, 1);
        if (!page) continue;
        static_cast<uint32_t*>(page->pBuf)[0] = key;
        if (i % 7 == 0) {
          cache.rekey(page, key, key + 64);
          cache.unpin(page, true);
        } else {
          cache.unpin(page, i % 5 == 0);
        }
        if (i % 500 == 0) cache.shrink();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  cache.truncate(0);
  EXPECT_EQ(cache.page_count(), 0);
}

// ---- SQLite on the engine's page cache ----------------------------------------------

// Installed before any test of this binary opens a connection.
class InstallPageCache : public ::testing::Environment {
 public:
  void SetUp() override {
    size_t open = sql::run_with_no_open_connection([] {
      (void)sqlite3_shutdown();
      installed_ = pcache2::install_pcache2() == SQLITE_OK;
      (void)sqlite3_initialize();
    });
    ASSERT_EQ(open, 0u);
  }
  static inline bool installed_ = false;
};

[[maybe_unused]] auto* const page_cache_environment = ::testing::AddGlobalTestEnvironment(new InstallPageCache);

sql::Connection open_file(const std::string& path) {
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(conn.has_value());
  (void)conn->set_busy_timeout(5000);
  return std::move(*conn);
}

TEST(PageCacheUnderSqlite, OutOfMemoryInTheCacheIsReportedAndTheDatabaseSurvives) {
  ASSERT_TRUE(InstallPageCache::installed_);
  testing::TempDir dir;
  sql::Connection conn = open_file(dir.file("oom.db"));
  ASSERT_TRUE(conn.execute_batch("PRAGMA cache_size = 8; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"));

  std::string body(700, 'b');
  bool saw_nomem = false;
  {
    AllocatorScope allocator(40, /*sticky=*/true);
    for (int i = 0; i < 400 && !saw_nomem; ++i) {
      auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
      if (!tx) {
        saw_nomem = (tx.error().code & 0xff) == SQLITE_NOMEM;
        break;
      }
      for (int j = 0; j < 10; ++j) {
        auto done = conn.execute("INSERT INTO t(body) VALUES(?1)", body);
        if (!done) {
          EXPECT_EQ(done.error().code & 0xff, SQLITE_NOMEM) << done.error().message;
          saw_nomem = true;
          break;
        }
      }
      if (!saw_nomem) {
        ASSERT_TRUE(tx->commit());
      }
    }
  }
  EXPECT_TRUE(saw_nomem);
  // With memory back, the connection and the file are whole.
  ASSERT_TRUE(conn.execute("INSERT INTO t(body) VALUES('after')"));
  auto check = conn.query_text("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ(**check, "ok");
  auto count = conn.query_int64("SELECT count(*) FROM t WHERE body = 'after'");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 1);
}

// Many connections on one file, each used by its own thread, with caches small enough to
// evict all the time; run under ThreadSanitizer with `make tsan TESTS=page_cache`.
TEST(PageCacheUnderSqlite, ManyConnectionsFromSeveralThreadsAtOnce) {
  testing::TempDir dir;
  const std::string path = dir.file("shared.db");
  {
    sql::Connection setup = open_file(path);
    ASSERT_TRUE(setup.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t(worker INTEGER, n INTEGER, body TEXT)"));
  }
  constexpr int kThreads = 6;
  constexpr int kRows = 300;
  std::atomic<int> failures{0};
  AllocatorScope allocator;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      try {
        sql::Connection conn = open_file(path);
        if (!conn.execute_batch("PRAGMA cache_size = 10; PRAGMA synchronous = OFF")) ++failures;
        for (int i = 0; i < kRows; ++i) {
          std::string body(300 + (i % 50), static_cast<char>('a' + w));
          if (!conn.execute("INSERT INTO t(worker, n, body) VALUES(?1, ?2, ?3)", w, i, body)) ++failures;
          if (i % 50 == 0) {
            auto n = conn.query_int64("SELECT count(*) FROM t WHERE length(body) > 0");
            if (!n || !*n) ++failures;
          }
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(CountingAllocator::calls, kThreads * 10) << "the pages did not come from the engine's cache";
  sql::Connection check = open_file(path);
  auto total = check.query_int64("SELECT count(*) FROM t");
  ASSERT_TRUE(total && *total);
  EXPECT_EQ(**total, kThreads * kRows);
  auto integrity = check.query_text("PRAGMA integrity_check");
  ASSERT_TRUE(integrity && *integrity);
  EXPECT_EQ(**integrity, "ok");
}

}  // namespace
}  // namespace korvane
