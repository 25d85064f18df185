// A connection's blob handles go straight to the page of a read deep in a large blob once
// the connection has walked that row's overflow chain, for as long as its view of the
// database stays the same; what every read returns is the row's content at that moment.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/sqlite/connection.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

using Bytes = std::vector<uint8_t>;

sql::Connection open_connection(const std::string& path) {
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// The pages SQLite has fetched for the connection so far (from its cache or the file).
int64_t pages_fetched(sql::Connection& conn) {
  int hits = 0, misses = 0, highwater = 0;
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &highwater, 0);
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highwater, 0);
  return int64_t{hits} + misses;
}

// Reads `size` bytes at `offset` of row `id` through `blob` (opened, or moved to the row).
Bytes read_blob(sql::Connection& conn, sqlite3_blob*& blob, int64_t id, int offset, int size) {
  if (blob == nullptr || sqlite3_blob_reopen(blob, id) != SQLITE_OK) {
    if (blob != nullptr) sqlite3_blob_close(blob);
    blob = nullptr;
    EXPECT_EQ(sqlite3_blob_open(conn.raw(), "main", "t", "b", id, 0, &blob), SQLITE_OK) << sqlite3_errmsg(conn.raw());
  }
  Bytes out(static_cast<size_t>(size));
  EXPECT_EQ(sqlite3_blob_read(blob, out.data(), size, offset), SQLITE_OK) << sqlite3_errmsg(conn.raw());
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, size_t size) {
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

struct Files {
  explicit Files(const std::string& path) : reader(open_connection(path)), writer(open_connection(path)) {}
  sql::Connection reader;
  sql::Connection writer;
};

// Small pages, so that a blob of a few dozen KB is a chain of dozens of pages; freed pages
// are handed out again, and moved by an incremental vacuum.
void create_table(sql::Connection& conn) {
  ASSERT_TRUE(conn.execute_batch("PRAGMA page_size = 1024; PRAGMA auto_vacuum = INCREMENTAL; "
                                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; "
                                 "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)"));
}

// A seeded history against a plain model: the reader reads at random offsets through blob
// handles, in read transactions that outlive the writer's commits (it must keep reading
// its snapshot) and in autocommit, while the writer rewrites blobs in place, gives rows
// new blobs (new chains, of the same size or another), deletes and inserts them again,
// and vacuums the file (pages moved, or every page renumbered); the reader's own write
// transactions (which it reads from) commit or roll back.
TEST(SqliteOverflowMap, BlobReadsFollowEveryChangeOfTheirRows) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    Files files(dir.file("t.db"));
    sql::Connection& reader = files.reader;
    sql::Connection& writer = files.writer;
    create_table(writer);
    std::mt19937_64 rng(seed);
    std::map<int64_t, Bytes> model;  // as committed
    // Sizes repeat, so that a new blob may take the old one's first page, its others in
    // another order.
    auto any_size = [&] { return 20'000 + (rng() % 4) * 20'000; };
    auto put = [&](sql::Connection& conn, std::map<int64_t, Bytes>& rows, int64_t id, Bytes bytes) {
      ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO t(id, b) VALUES(?1, ?2)", id, bytes));
      rows[id] = std::move(bytes);
    };
    for (int64_t id = 1; id <= 12; ++id) put(writer, model, id, random_bytes(rng, any_size()));

    sqlite3_blob* blob = nullptr;
    std::map<int64_t, Bytes> seen = model;  // what the reader's snapshot holds
    bool in_read = false;
    int checked = 0;
    for (int step = 0; step < 1500; ++step) {
      switch (rng() % 16) {
        case 0:  // the writer rewrites part of a blob in place
        case 1: {
          auto it = model.begin();
          std::advance(it, static_cast<long>(rng() % model.size()));
          const size_t at = rng() % (it->second.size() - 100);
          const Bytes patch = random_bytes(rng, 100);
          sqlite3_blob* w = nullptr;
          ASSERT_EQ(sqlite3_blob_open(writer.raw(), "main", "t", "b", it->first, 1, &w), SQLITE_OK);
          ASSERT_EQ(sqlite3_blob_write(w, patch.data(), 100, static_cast<int>(at)), SQLITE_OK);
          sqlite3_blob_close(w);
          std::memcpy(it->second.data() + at, patch.data(), 100);
          break;
        }
        case 2:  // a new blob of another size: a new chain
        case 3:
          put(writer, model, 1 + static_cast<int64_t>(rng() % 14), random_bytes(rng, any_size()));
          break;
        case 4: {  // a row deleted, sometimes inserted again at once
          const int64_t id = 1 + static_cast<int64_t>(rng() % 14);
          ASSERT_TRUE(writer.execute("DELETE FROM t WHERE id = ?1", id));
          model.erase(id);
          if (rng() % 2) put(writer, model, id, random_bytes(rng, any_size()));
          if (model.empty()) put(writer, model, 1, random_bytes(rng, any_size()));
          break;
        }
        case 5:  // pages moved to the free ones (now and then every page renumbered)
          ASSERT_TRUE(writer.execute_batch(rng() % 4 == 0 ? "VACUUM" : "PRAGMA incremental_vacuum"));
          break;
        case 6:  // the reader begins or ends a read transaction
          if (blob != nullptr) sqlite3_blob_close(blob);
          blob = nullptr;
          ASSERT_TRUE(reader.execute_batch(in_read ? "COMMIT" : "BEGIN DEFERRED"));
          in_read = !in_read;
          if (in_read) {
            ASSERT_TRUE(reader.query_int64("SELECT COUNT(*) FROM t").has_value());  // takes the snapshot now
          }
          seen = model;
          break;
        case 7: {  // the reader's own write transaction, read from, then kept or rolled back
          if (in_read) break;
          std::map<int64_t, Bytes> mine = model;
          auto read_mine = [&](int64_t id) {
            if (!mine.contains(id)) return;
            const int offset = static_cast<int>(mine[id].size() - 64 - rng() % 1000);
            EXPECT_EQ(read_blob(reader, blob, id, offset, 64),
                      Bytes(mine[id].begin() + offset, mine[id].begin() + offset + 64))
                << "row " << id << " in the reader's write transaction, step " << step;
            sqlite3_blob_close(blob);
            blob = nullptr;
          };
          const int64_t kept = mine.begin()->first, changed = mine.rbegin()->first;
          read_mine(kept);  // its chain known before the transaction
          ASSERT_TRUE(reader.execute_batch("BEGIN IMMEDIATE"));
          read_mine(kept);
          if (rng() % 2 && changed != kept) {
            ASSERT_TRUE(reader.execute("DELETE FROM t WHERE id = ?1", changed));
            mine.erase(changed);
          } else {
            put(reader, mine, changed, random_bytes(rng, any_size()));
          }
          // Pages of the kept row move into the ones freed: its chain changes, its first
          // page and size stay.
          ASSERT_TRUE(reader.execute_batch("PRAGMA incremental_vacuum"));
          read_mine(kept);
          read_mine(changed);
          const bool keep = rng() % 2;
          ASSERT_TRUE(reader.execute_batch(keep ? "COMMIT" : "ROLLBACK"));
          if (keep) model = mine;
          seen = model;
          read_mine(kept);
          break;
        }
        default: {  // the reader reads somewhere in a row its snapshot holds
          if (!in_read) seen = model;
          auto it = seen.begin();
          std::advance(it, static_cast<long>(rng() % seen.size()));
          const int size = 1 + static_cast<int>(rng() % 2000);
          const int offset = static_cast<int>(rng() % (it->second.size() - static_cast<size_t>(size)));
          const Bytes got = read_blob(reader, blob, it->first, offset, size);
          ASSERT_EQ(got, Bytes(it->second.begin() + offset, it->second.begin() + offset + size))
              << "row " << it->first << " at " << offset << ", step " << step;
          ++checked;
          if (!in_read) {  // an open handle would hold its snapshot
            sqlite3_blob_close(blob);
            blob = nullptr;
          }
          break;
        }
      }
    }
    if (blob != nullptr) sqlite3_blob_close(blob);
    if (in_read) {
      ASSERT_TRUE(reader.execute_batch("COMMIT"));
    }
    EXPECT_GT(checked, 600);
  }
}

// Once the connection has walked a row's chain, a new handle reads near the end of the
// row from a couple of pages, not from the whole chain; a commit (here another
// connection's) makes it walk again.
TEST(SqliteOverflowMap, AReadDeepInABlobFetchesItsPagesOnly) {
  TempDir dir;
  Files files(dir.file("t.db"));
  create_table(files.writer);
  std::mt19937_64 rng(9);
  const Bytes content = random_bytes(rng, 200'000);  // about 200 pages
  ASSERT_TRUE(files.writer.execute("INSERT INTO t(id, b) VALUES(1, ?1), (2, ?1)", content));
  sql::Connection& reader = files.reader;

  auto fetched_by_read = [&](int64_t id) {
    sqlite3_blob* blob = nullptr;
    const int64_t before = pages_fetched(reader);
    EXPECT_EQ(read_blob(reader, blob, id, 199'000, 500), Bytes(content.begin() + 199'000, content.begin() + 199'500));
    sqlite3_blob_close(blob);
    return pages_fetched(reader) - before;
  };
  EXPECT_GT(fetched_by_read(1), 190);  // the first read walks the chain
  EXPECT_LT(fetched_by_read(1), 5);
  EXPECT_LT(fetched_by_read(1), 5);
  EXPECT_GT(fetched_by_read(2), 190);  // another row: its own chain
  ASSERT_TRUE(files.writer.execute("INSERT INTO t(id, b) VALUES(3, x'00')"));
  EXPECT_GT(fetched_by_read(1), 190);  // the database changed: walked again
  EXPECT_LT(fetched_by_read(1), 5);
}

}  // namespace
}  // namespace korvane::testing
