// Forking while other threads use SQLite. The fork handlers hold SQLite's global mutexes
// across the fork; they must take them in the order SQLite itself nests them, or a fork
// deadlocks with a thread that holds one and waits for another. Naming a temporary file
// holds the unix VFS mutex, then takes the random generator's: the race below forks,
// over and over, against threads that name temporary files, over and over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/sqlite/connection.h"
#include "support/self_spawn.h"
#include "support/test_support.h"

namespace korvane::sql {
namespace {

using namespace std::chrono_literals;

// Run in a child process: three threads each open and close temporary files through
// the VFS, as SQLite does for a spilled statement journal or a temporary database (the
// name is made with a random part), while this thread forks children that exit at once.
// A deadlock stops the child; the parent's deadline then kills it.
TEST(SqliteForkHandlersChild, DISABLED_Race) {
  const char* dir = std::getenv("KORVANE_FORK_RACE_DIR");
  ASSERT_NE(dir, nullptr);
  ::setenv("SQLITE_TMPDIR", dir, 1);
  // A connection first: SQLite is initialized, so the fork handlers take its mutexes.
  auto first = Connection::open(std::string(dir) + "/race.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(first.has_value());
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(vfs, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> temp_files{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < 3; ++t) {
    makers.emplace_back([&] {
      std::vector<char> storage(static_cast<size_t>(vfs->szOsFile));
      auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
      const int flags = SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                        SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE;
      while (!stop.load()) {
        int out = 0;
        if (vfs->xOpen(vfs, nullptr, file, flags, &out) != SQLITE_OK) std::_Exit(3);
        file->pMethods->xClose(file);
        temp_files.fetch_add(1);
      }
    });
  }
  int forks = 0;
  const auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ++forks;
  }
  stop.store(true);
  for (std::thread& maker : makers) maker.join();
  std::fprintf(stderr, "%d forks against %llu temporary files\n", forks,
               static_cast<unsigned long long>(temp_files.load()));
  ASSERT_GT(temp_files.load(), 0u);
}

TEST(SqliteForkHandlers, AForkNeverDeadlocksWithAThreadNamingATemporaryFile) {
  testing::TempDir dir;
  std::vector<std::string> environment = testing::current_environment();
  environment.push_back("KORVANE_FORK_RACE_DIR=" + dir.path().string());
  // Four seconds of racing; the deadline is only for a child stuck for good.
  const int status = testing::run_test_in_child("SqliteForkHandlersChild.DISABLED_Race", environment,
                                                std::chrono::steady_clock::now() + 300s);
  EXPECT_NE(status, -2) << "the race deadlocked";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::sql
