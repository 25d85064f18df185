/*
 * Tests acquire_lock and parse_holder_pid. acquire_lock locks a file named after the database with
 * ".lock" added, writes the holder's pid into it, and reports a second taker as DatabaseLocked
 * with that pid. parse_holder_pid reads that pid back from the file's text.
 */
#include "engine/store/lock_file.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// Returns empty on success, the holder's pid for DatabaseLocked, and the largest uint32 for any
// other error, so a wrong error kind fails the comparisons with a real pid.
std::optional<uint32_t> locked_holder(const OpenResult<LockFile>& result) {
  if (result) return std::nullopt;
  auto* locked = std::get_if<DatabaseLocked>(&result.error());
  return locked ? locked->holder_pid : std::optional<uint32_t>{0xFFFFFFFFu};
}

TEST(LockFile, HoldsThePidAndRefusesASecondHolderInTheSameProcess) {
  TempDir dir;
  std::string db = dir.file("mem.db");
  auto first = acquire_lock(db);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(testing::read_file(db + ".lock"), std::to_string(getpid()));

  auto second = acquire_lock(db);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(locked_holder(second), static_cast<uint32_t>(getpid()));

  first->close();
  EXPECT_TRUE(acquire_lock(db).has_value());
  EXPECT_TRUE(std::filesystem::exists(db + ".lock"));  // never deleted
}

TEST(LockFile, RefusesAnotherProcessWithTheHoldersPid) {
  TempDir dir;
  std::string db = dir.file("mem.db");
  auto held = acquire_lock(db);
  ASSERT_TRUE(held.has_value());
  pid_t child = fork();
  if (child == 0) {
    auto attempt = acquire_lock(db);
    // The child must see its parent as the holder, so the pid in the file is read across
    // processes.
    bool ok = !attempt && locked_holder(attempt) == static_cast<uint32_t>(getppid());
    // _exit ends the child without atexit handlers or static destructors, so only its exit status
    // carries the result.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LockFile, DescriptorIsClosedOnExec) {
  TempDir dir;
  auto held = acquire_lock(dir.file("mem.db"));
  ASSERT_TRUE(held.has_value());
  int found = 0;
  // Scans the process's descriptors under /proc, keeping those that link to the lock file; exactly
  // one must exist and carry FD_CLOEXEC.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string() != dir.file("mem.db.lock")) continue;
    ++found;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
}

TEST(LockFile, StaleFileWithGarbageDoesNotBlockAndIsReplaced) {
  TempDir dir;
  std::string db = dir.file("mem.db");
  // The text is no pid, so it names no holder: the lock is taken and the file is rewritten with
  // this process's pid.
  testing::write_file(db + ".lock", "not a pid at all, and longer than one");
  auto held = acquire_lock(db);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(testing::read_file(db + ".lock"), std::to_string(getpid()));
}

TEST(LockFile, UnopenableLockFileIsAnIoError) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("mem.db.lock"));  // a directory cannot be opened read-write
  auto result = acquire_lock(dir.file("mem.db"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(std::get<OpenIo>(result.error()).message,
            "could not open database lock file: \"" + dir.file("mem.db.lock") + "\": Is a directory");
}

TEST(HolderPid, ParsesTrimmedDecimalOnly) {
  const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
      {"1234", 1234},         {"  1234 \n", 1234},    {"+7", 7},           {"0", 0},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
      {"+", std::nullopt},    {"-1", std::nullopt},   {"++1", std::nullopt}, {"12ab", std::nullopt},
      {"abc", std::nullopt},  {"1 2", std::nullopt},  {"99999999999999999999999", std::nullopt},
  };
  // Blanks around the digits are trimmed and one leading plus is allowed. A minus, an inner blank
  // or any non-digit fails, and "4294967296", one past the largest uint32, fails as overflow.
  for (auto [text, expected] : cases) EXPECT_EQ(parse_holder_pid(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace korvane
