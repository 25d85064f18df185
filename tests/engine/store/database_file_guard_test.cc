// One engine per database file, whatever name reaches it: a second open through a
// symbolic link or a hard link, or after the lock file was deleted, is refused in this
// process and in another one, while SQLite's own locks keep working beside the guard.
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/store/connection_setup.h"
#include "support/self_spawn.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

constexpr const char* kChildPath = "KORVANE_GUARD_CHILD_PATH";
constexpr const char* kChildMode = "KORVANE_GUARD_CHILD_MODE";

// What a child process found, as its exit status.
enum ChildOutcome : int { kLocked = 10, kOpened = 11, kOtherError = 12, kSqliteWorked = 13, kSqliteFailed = 14 };

int run_child(const std::string& path, const std::string& mode) {
  std::vector<std::string> environment = testing::current_environment();
  environment.push_back(std::string(kChildPath) + "=" + path);
  environment.push_back(std::string(kChildMode) + "=" + mode);
  return testing::run_test_in_child("DatabaseFileGuardChild.DISABLED_Run", std::move(environment));
}

int open_outcome(const std::string& path) {
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (opened) return kOpened;
  return std::holds_alternative<DatabaseLocked>(opened.error()) ? kLocked : kOtherError;
}

// The child: "open" tries an engine on the path; "sqlite" reads and takes the write lock
// with a plain SQLite connection, next to a live engine.
TEST(DatabaseFileGuardChild, DISABLED_Run) {
  const char* path = std::getenv(kChildPath);
  const char* mode = std::getenv(kChildMode);
  if (path == nullptr || mode == nullptr) _exit(kOtherError);
  if (std::string_view(mode) == "open") _exit(open_outcome(path));
  auto conn = open_managed_connection(path);
  if (!conn) _exit(kSqliteFailed);
  const bool worked = conn->execute_batch("BEGIN IMMEDIATE").has_value() &&
                      conn->query_int64("SELECT COUNT(*) FROM canonical_nodes").has_value() &&
                      conn->execute_batch("ROLLBACK").has_value();
  _exit(worked ? kSqliteWorked : kSqliteFailed);
}

NodeWrite note(std::string body) {
  NodeWrite n;
  n.kind = "note";
  n.body = std::move(body);
  n.source_id = "guard";
  return n;
}

struct OtherName {
  std::string name;
  // Makes a second way to the database file `db` (created by the first open) and returns it.
  std::function<std::string(const TempDir&, const std::string& db)> make;
};

TEST(DatabaseFileGuard, ASecondOpenOfTheSameFileByAnyNameIsLockedHereAndElsewhere) {
  const OtherName names[] = {
      {"symbolic link",
       [](const TempDir& dir, const std::string& db) {
         std::filesystem::create_symlink(db, dir.file("alias.db"));
         return dir.file("alias.db");
       }},
      {"hard link",
       [](const TempDir& dir, const std::string& db) {
         std::filesystem::create_hard_link(db, dir.file("twin.db"));
         return dir.file("twin.db");
       }},
      {"deleted lock file",
       [](const TempDir&, const std::string& db) {
         std::filesystem::remove(db + ".lock");
         return db;
       }},
  };
  for (const OtherName& other : names) {
    SCOPED_TRACE(other.name);
    TempDir dir;
    const std::string db = dir.file("mem.db");
    auto first = Engine::open_with_choice(db, NoEmbedderChoice{});
    ASSERT_TRUE(first.has_value()) << describe_open_error(first.error());
    const std::string second_name = other.make(dir, db);

    // In this process and in another one.
    auto here = Engine::open_with_choice(second_name, NoEmbedderChoice{});
    ASSERT_FALSE(here.has_value());
    EXPECT_TRUE(std::holds_alternative<DatabaseLocked>(here.error())) << describe_open_error(here.error());
    EXPECT_EQ(run_child(second_name, "open"), kLocked);

    // The refused opens disturbed nothing: the engine writes, and another process still
    // reads and takes SQLite's write lock beside it.
    ASSERT_TRUE(first->engine->write({note("after the refusals")}).has_value());
    EXPECT_EQ(run_child(db, "sqlite"), kSqliteWorked);

    // Once the first engine is closed, the other name opens the file.
    first->engine->close();
    auto after = Engine::open_with_choice(second_name, NoEmbedderChoice{});
    EXPECT_TRUE(after.has_value()) << describe_open_error(after.error());
  }
}

}  // namespace
}  // namespace korvane
