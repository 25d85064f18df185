// A read transaction of one connection reads another's snapshot: what was committed
// after that snapshot stays out of both, and a snapshot the log no longer holds is
// refused, not read.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "platform/sqlite/connection.h"
#include "platform/sqlite/snapshot.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

constexpr int kReadWriteCreate = 0x6;

sql::Connection open_connection(const std::string& path) {
  auto conn = sql::Connection::open(path, kReadWriteCreate);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

int64_t rows(sql::Connection& conn) {
  auto n = conn.query_int64("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(n.has_value() && n->has_value());
  return n && *n ? **n : -1;
}

TEST(SqliteSnapshot, ASecondConnectionReadsTheFirstOnesSnapshot) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  sql::Connection writer = open_connection(path);
  ASSERT_TRUE(writer.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  sql::Connection first = open_connection(path);
  sql::Connection second = open_connection(path);
  sql::Connection third = open_connection(path);
  EXPECT_EQ(rows(second), 1);  // a connection opens the log at its first read

  ASSERT_TRUE(first.execute_batch("BEGIN DEFERRED"));
  ASSERT_EQ(rows(first), 1);
  auto snapshot = sql::Snapshot::take(first);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  ASSERT_TRUE(writer.execute_batch("INSERT INTO t VALUES (2)"));

  ASSERT_TRUE(second.execute_batch("BEGIN DEFERRED"));
  ASSERT_TRUE(snapshot->open_on(second).has_value());
  EXPECT_EQ(rows(second), 1);
  EXPECT_EQ(rows(third), 2);  // without it: the latest commit
  ASSERT_TRUE(second.execute_batch("COMMIT"));
  ASSERT_TRUE(first.execute_batch("COMMIT"));

  // Nobody reads it any more and the log starts over: refused.
  ASSERT_TRUE(writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES (3)"));
  ASSERT_TRUE(second.execute_batch("BEGIN DEFERRED"));
  auto stale = snapshot->open_on(second);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, SQLITE_ERROR_SNAPSHOT);
  EXPECT_EQ(rows(second), 3);
  ASSERT_TRUE(second.execute_batch("COMMIT"));
}

}  // namespace
}  // namespace korvane::testing
