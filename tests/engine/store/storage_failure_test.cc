// The cause an SQLite failure on an open database is reported with: each result code that
// reaches users says what happened in plain words and names the database file.
#include "engine/store/storage_failure.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace korvane {
namespace {

// One row of the table: a label for failure messages, the SQLite result code, the errno passed
// beside it, and pieces of text the cause must contain.
struct CauseCase {
  const char* name;
  int code;
  // Zero where the result code alone decides the wording. With SQLITE_IOERR_WRITE, ENOSPC turns
  // the cause into "is full", while EFBIG keeps it an I/O error that names the system's text.
  int system_errno;
  std::vector<std::string> words;
};

TEST(StorageFailureCause, EachResultCodeSaysItsCauseAndNamesTheDatabase) {
  const std::string db = "/data/agent/memory.db";
  const CauseCase cases[] = {
      {"full", SQLITE_FULL, 0, {"disk (or file system)", "is full", "free space"}},
      {"io error out of space", SQLITE_IOERR_WRITE, ENOSPC, {"is full"}},
      {"io error", SQLITE_IOERR_WRITE, EFBIG, {"I/O error", "(File too large)", "[disk I/O error]"}},
      {"fsync failure", SQLITE_IOERR_FSYNC, EIO, {"I/O error", "(Input/output error)"}},
      {"read-only", SQLITE_READONLY, 0, {"cannot be written", "read-only", "make it writable"}},
      {"read-only file system", SQLITE_READONLY_DIRECTORY, 0, {"cannot be written", "read-only"}},
      {"busy", SQLITE_BUSY, 0, {"is locked by another connection", "another program"}},
      {"locked", SQLITE_LOCKED, 0, {"is locked by another connection"}},
      {"corrupt", SQLITE_CORRUPT, 0, {"is damaged", "disk I/O error"}},
      {"cannot open", SQLITE_CANTOPEN, ENOENT, {"could not be opened", "(No such file or directory)"}},
      {"other", SQLITE_TOOBIG, 0, {"SQLite failed", "disk I/O error", "result code 18"}},
  };
  for (const CauseCase& c : cases) {
    // Every case carries the same SQLite message, so cases expecting "disk I/O error" check that
    // the message is passed on.
    const std::string cause = storage_failure_cause(sql::SqliteError{c.code, "disk I/O error"}, db, c.system_errno);
    // The path must appear inside double quotes, not merely somewhere in the text.
    EXPECT_NE(cause.find("\"" + db + "\""), std::string::npos) << c.name << ": " << cause;
    // Each word is looked up on its own as a substring, so their order is not checked.
    for (const std::string& word : c.words) EXPECT_NE(cause.find(word), std::string::npos) << c.name << ": " << cause;
  }
}

TEST(StorageFailureCause, AMovedFileKeepsItsOwnMessage) {
  // A moved or deleted file is reported with SQLite's own message, returned unchanged rather than
  // wrapped.
  const sql::SqliteError moved{SQLITE_READONLY_DBMOVED, "database file was moved or deleted while open: /x.db"};
  EXPECT_EQ(storage_failure_cause(moved, "/x.db"), moved.message);
}

TEST(StorageFailure, NamesTheConnectionsDatabaseFile) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/storage_failure_test.db";
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.has_value());
  const EngineError error = storage_failure(sql::SqliteError{SQLITE_FULL, "database or disk is full"}, *conn);
  EXPECT_EQ(error.code(), ErrorCode::StorageError);
  EXPECT_NE(error.text().find("is full"), std::string::npos) << error.text();
  // Only the connection is given, so the quoted file name shows the path is taken from it.
  EXPECT_NE(error.text().find("storage_failure_test.db\""), std::string::npos) << error.text();
}

}  // namespace
}  // namespace korvane
