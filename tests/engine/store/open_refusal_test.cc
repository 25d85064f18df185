#include "engine/store/open_refusal.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "schema/migration_runner.h"
#include "support/open_database.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::open_database;
using testing::TempDir;

constexpr uint32_t kNewer = schema::kSupportedSchemaVersion + 1;

// Every file in the folder with its bytes.
std::map<std::string, std::string> folder_bytes(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files[entry.path().filename().string()] = testing::read_file(entry.path().string());
  }
  return files;
}

// A connection of the application that made the file, closed at the end of the block.
// `keep_log`: the close leaves the write-ahead log and its index behind as a process that
// ended without closing does.
struct AppConnection {
  explicit AppConnection(const std::string& path, bool keep_log = false) {
    auto opened = sql::Connection::open(path, kManagedOpenFlags);
    EXPECT_TRUE(opened.has_value());
    conn = std::move(*opened);
    if (keep_log) sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  void exec(const std::string& sql) {
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }
  sql::Connection conn;
};

// A file of the engine's migrated by a newer build: the tables of this one, a version above
// its last step, and the journal mode and files beside it that `shape` says.
enum class NewerShape { WalWithIndex, WalWithoutIndex, WalCheckpointed, RollbackJournal };

void make_newer_file(const std::string& path, NewerShape shape) {
  { ASSERT_TRUE(open_database(path).has_value()); }
  const bool wal_left = shape == NewerShape::WalWithIndex || shape == NewerShape::WalWithoutIndex;
  AppConnection newer(path, wal_left);
  if (shape == NewerShape::RollbackJournal) newer.exec("PRAGMA journal_mode = DELETE;");
  // The newer build's changes, the version among them, sit in the log when one is left.
  newer.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE _korvane_newer_feature(x); "
             "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id) VALUES(1, 'note', '{}', 's'); "
             "PRAGMA user_version = " + std::to_string(kNewer) + ";");
  newer.conn = sql::Connection();
  if (shape == NewerShape::WalWithoutIndex) std::filesystem::remove(path + "-shm");
}

// A database of another application: its own tables, its own numbering.
void make_application_file(const std::string& path, int64_t version, int tables) {
  AppConnection app(path);
  app.exec("CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO customers(name) VALUES('Ada');");
  for (int i = 1; i < tables; ++i) app.exec("CREATE TABLE orders_" + std::to_string(i) + "(id INTEGER);");
  app.exec("PRAGMA user_version = " + std::to_string(version) + ";");
}

struct RefusalCase {
  std::string name;
  std::function<void(const std::string&)> make;
  std::function<void(const EngineOpenError&, const std::string& path)> check;
};

void expect_newer(const EngineOpenError& error, const std::string& path) {
  const auto& refused = std::get<IncompatibleSchemaVersion>(error);
  EXPECT_EQ(std::pair(refused.found, refused.supported), std::pair(kNewer, schema::kSupportedSchemaVersion));
  EXPECT_EQ(refused.path, path);
}

// Every refusal at open leaves the file and every file beside it as they were, byte for
// byte: nothing written, no log checkpointed or deleted, no index or lock file left.
TEST(OpenRefusal, ARefusedFileAndItsFolderStayByteIdentical) {
  const std::string supported = std::to_string(schema::kSupportedSchemaVersion);
  const RefusalCase cases[] = {
      {"newer, its log and index left behind", [](auto& p) { make_newer_file(p, NewerShape::WalWithIndex); },
       expect_newer},
      {"newer, its log without the index", [](auto& p) { make_newer_file(p, NewerShape::WalWithoutIndex); },
       expect_newer},
      {"newer, closed cleanly in WAL mode", [](auto& p) { make_newer_file(p, NewerShape::WalCheckpointed); },
       expect_newer},
      {"newer, rollback journal", [](auto& p) { make_newer_file(p, NewerShape::RollbackJournal); }, expect_newer},
      {"an application's, version 0", [](auto& p) { make_application_file(p, 0, 1); },
       [](const EngineOpenError& error, const std::string& path) {
         const auto& refusal = std::get<IncompatibleSchemaVersion>(error);
         EXPECT_EQ(refusal.found, 0u);
         EXPECT_EQ(refusal.foreign_tables, std::vector<std::string>{"customers"});
         EXPECT_EQ(describe_open_error(error),
                   "database schema version 0 is incompatible with supported version " +
                       std::to_string(schema::kSupportedSchemaVersion) + ": database file \"" + path +
                       "\" is not a korvane database: none of its tables is korvane's (it holds \"customers\"), so "
                       "it was refused and left as it was. Check the path: korvane opens a database file it made, or "
                       "makes a new one where no file exists.");
       }},
      {"an application's, version 5 of its own", [](auto& p) { make_application_file(p, 5, 8); },
       [](const EngineOpenError& error, const std::string& path) {
         const auto& refusal = std::get<IncompatibleSchemaVersion>(error);
         EXPECT_EQ(refusal.found, 5u);
         EXPECT_EQ(refusal.foreign_table_count, 8u);
         EXPECT_NE(describe_open_error(error).find(
                       ": database file \"" + path + "\" is not a korvane database: none of its tables is korvane's "
                       "(it holds \"customers\", \"orders_1\", \"orders_2\", \"orders_3\", \"orders_4\" and 3 "
                       "more)"),
                   std::string::npos)
             << describe_open_error(error);
       }},
      {"the legacy layout", [](auto& p) { AppConnection(p).exec("CREATE TABLE kelmar_chunks(x); PRAGMA user_version = 3;"); },
       [](const EngineOpenError& error, const std::string&) {
         const auto& refused = std::get<IncompatibleSchemaVersion>(error);
         EXPECT_EQ(refused.found, 3u);
         EXPECT_EQ(refused.legacy_table, "kelmar_chunks");
       }},
      {"a version reset to 0 over the engine's tables",
       [](auto& p) {
         { ASSERT_TRUE(open_database(p).has_value()); }
         AppConnection(p).exec("PRAGMA user_version = 0;");
       },
       [](const EngineOpenError& error, const std::string&) { EXPECT_EQ(std::get<MigrationFailed>(error).step, 0u); }},
      {"a negative version", [](auto& p) { AppConnection(p).exec("PRAGMA user_version = -5;"); },
       [](const EngineOpenError& error, const std::string& path) {
         EXPECT_TRUE(std::get<OpenIo>(error).message.starts_with("could not read schema version: \"" + path +
                                                                  "\" has the schema version -5"));
       }},
  };
  // Without a lock file, and with one an earlier holder left (another process's pid).
  for (const RefusalCase& c : cases) for (bool earlier_lock : {false, true}) {
    SCOPED_TRACE(c.name + (earlier_lock ? ", a lock file left by pid 4242" : ""));
    TempDir dir;
    const std::string path = dir.file("mem.db");
    c.make(path);
    std::filesystem::remove(path + ".lock");
    if (earlier_lock) testing::write_file(path + ".lock", "4242");
    const auto before = folder_bytes(dir);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = open_database(path);
      ASSERT_FALSE(refused.has_value());
      c.check(refused.error(), path);
      EXPECT_TRUE(folder_bytes(dir) == before) << "the folder changed";
    }
  }
}

// Another process holds the file open (its log index is shared then): the look beside it
// refuses all the same, and its log stays as it was.
TEST(OpenRefusal, ANewerFileHeldOpenElsewhereIsRefusedWithItsLogUnchanged) {
  TempDir dir;
  const std::string path = dir.file("mem.db");
  make_newer_file(path, NewerShape::WalWithIndex);
  AppConnection holder(path, /*keep_log=*/true);
  holder.exec("BEGIN; SELECT COUNT(*) FROM canonical_nodes;");
  const std::string log = testing::read_file(path + "-wal");
  auto refused = open_database(path);
  ASSERT_FALSE(refused.has_value());
  expect_newer(refused.error(), path);
  EXPECT_TRUE(testing::read_file(path + "-wal") == log);
  holder.exec("COMMIT;");
}

// Whatever a refusal looks for, a file of this engine at any older version, an empty file
// and a new path open.
TEST(OpenRefusal, EveryOlderVersionAnEmptyFileAndANewPathOpen) {
  TempDir dir;
  for (uint32_t version = 1; version < schema::kSupportedSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    const std::string path = dir.file("v" + std::to_string(version) + ".db");
    {
      AppConnection older(path);
      older.exec("PRAGMA synchronous = OFF;");  // quick to make: the open below is what is tested
      auto migrated = schema::migrate_with_event_sink(older.conn, schema::migration_registry().first(version));
      ASSERT_TRUE(migrated.has_value());
    }
    auto opened = open_database(path);
    ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
    EXPECT_EQ(opened->opened.migration.version_before, version);
  }
  testing::write_file(dir.file("empty.db"), "");
  for (const char* name : {"empty.db", "new.db"}) {
    auto opened = open_database(dir.file(name));
    ASSERT_TRUE(opened.has_value()) << name << ": " << describe_open_error(opened.error());
    EXPECT_EQ(opened->opened.migration.version_after, schema::kSupportedSchemaVersion);
  }
}

TEST(OpenRefusal, ForeignMeansTablesAndNoneOfTheEngines) {
  const std::string path = "/data/app.db";
  using Tables = std::vector<std::string>;
  const std::pair<Tables, bool> cases[] = {
      {{}, false},                                         // empty: a new database
      {{"customers"}, true},
      {{"customers", "canonical_nodes"}, false},           // the engine's, whatever else
      {{"_korvane_schema_meta"}, false},                   // a version-1 file
      {{"_korvane_from_a_newer_version", "x"}, false},
  };
  for (const auto& [tables, refused] : cases) {
    EXPECT_EQ(!reject_foreign_database(tables, 0, path).has_value(), refused) << ::testing::PrintToString(tables);
  }
}

}  // namespace
}  // namespace korvane
