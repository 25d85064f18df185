// The redaction of one telemetry file on disk: a file that lists none of the ids is never
// rewritten, one that does keeps its mode, owner and hard links, the temporary file is
// never reached through a symbolic link and never left behind, and a path that is not a
// regular file is reported unread.
#include "engine/telemetry/telemetry_file_redaction.h"
#include "engine/telemetry/redaction_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace korvane::testing {
namespace {

const std::string kListed = R"({"result_stable_ids":["l:gone","l:kept"]})" "\n";
const std::string kRedacted = R"({"result_stable_ids":["[erased]","l:kept"]})" "\n";
const ErasedIdSet kErased = {"l:gone"};

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(TelemetryFileRedaction, TheRewrittenFileKeepsItsModeAndOwner) {
  TempDir dir;
  const std::string sink = dir.file("t.jsonl");
  write_file(sink, kListed);
  ASSERT_EQ(::chmod(sink.c_str(), 0600), 0);
  const bool may_give_files_away = ::geteuid() == 0;
  if (may_give_files_away) {
    ASSERT_EQ(::chown(sink.c_str(), 4242, 4343), 0);
  }
  const struct stat before = status_of(sink);

  ASSERT_TRUE(redact_telemetry_file(sink, kErased).has_value());
  EXPECT_EQ(read_file(sink), kRedacted);
  const struct stat after = status_of(sink);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_FALSE(std::filesystem::exists(redaction_temp_path(sink)));
}

// A file with other names is redacted in place: every name sees it, the inode stays.
TEST(TelemetryFileRedaction, EveryHardLinkOfTheFileSeesTheRedaction) {
  TempDir dir;
  const std::string sink = dir.file("t.jsonl"), other = dir.file("other-name.jsonl");
  write_file(sink, kListed + kListed);
  ASSERT_EQ(::link(sink.c_str(), other.c_str()), 0);
  const ino_t inode = status_of(sink).st_ino;
  ASSERT_TRUE(redact_telemetry_file(sink, kErased).has_value());
  EXPECT_EQ(read_file(sink), kRedacted + kRedacted);
  EXPECT_EQ(read_file(other), kRedacted + kRedacted);
  EXPECT_EQ(status_of(sink).st_ino, inode);
  EXPECT_FALSE(std::filesystem::exists(redaction_temp_path(sink)));
}

// What stands at the copy's name and is not a copy the engine made (a file of the user's,
// a symbolic link) is left as it is and never followed: the redaction says so and stays
// owed until it is moved away. Nothing is named there while a file lists none of the ids,
// and a file at the name an earlier version gave its notes is the user's.
TEST(TelemetryFileRedaction, WhatStandsAtTheCopysNameIsLeftAsItIs) {
  TempDir dir;
  const std::string sink = dir.file("t.jsonl"), victim = dir.file("victim"), temp = redaction_temp_path(sink);
  write_file(victim, "precious\n");
  const std::string note = sink + ".redact.note";  // a name an earlier version used
  write_file(note, "the user's note\n");
  for (bool planted_link : {true, false}) {
    SCOPED_TRACE(planted_link ? "a symbolic link" : "a file of the user's");
    write_file(sink, kListed);
    if (planted_link) {
      std::filesystem::create_symlink(victim, temp);
    } else {
      write_file(temp, "mine\n");
    }
    auto refused = redact_telemetry_file(sink, kErased);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "a file that is not a copy the engine made stands at " + temp +
                                           ", the name its redacted copy takes, so it was left as it is; move it "
                                           "away and the redaction is done by the next erasure");
    EXPECT_EQ(read_file(sink), kListed);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_EQ(std::filesystem::is_symlink(temp), planted_link);
    if (!planted_link) {
      EXPECT_EQ(read_file(temp), "mine\n");
    }
    ASSERT_TRUE(redact_telemetry_file(sink, {"l:nowhere"}).has_value());  // nothing to rewrite: nothing named
    std::filesystem::remove(temp);
    ASSERT_TRUE(redact_telemetry_file(sink, kErased).has_value());
    EXPECT_EQ(read_file(sink), kRedacted);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    EXPECT_EQ(read_file(note), "the user's note\n");
  }
}

// A file that lists none of the ids is searched once, to the length it had when the
// search began, and left alone: another program appending to it all the while does not
// hold the erasure back.
TEST(TelemetryFileRedaction, AFileListingNoneOfTheIdsIsLeftAloneWhileItGrows) {
  TempDir dir;
  const std::string sink = dir.file("t.jsonl");
  write_file(sink, R"({"result_stable_ids":["l:kept"]})" "\n");
  const ino_t inode = status_of(sink).st_ino;
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    FILE* out = std::fopen(sink.c_str(), "a");
    ASSERT_NE(out, nullptr);
    for (int i = 0; !stop.load() && i < 2000000; ++i) {
      std::fputs("{\"result_stable_ids\":[\"l:other\"]}\n", out);
      std::fflush(out);
    }
    std::fclose(out);
  });
  while (status_of(sink).st_size < 4096) std::this_thread::yield();
  std::vector<std::string> failures;
  for (int round = 0; round < 20; ++round) {
    auto outcome = redact_telemetry_file(sink, kErased);
    if (!outcome) failures.push_back(outcome.error().message);
  }
  stop.store(true);
  appender.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(status_of(sink).st_ino, inode);
}

// A path that has become something other than a regular file is reported as such at once,
// never opened in a way that waits (a FIFO without a writer) or read without end.
TEST(TelemetryFileRedaction, APathThatIsNoLongerARegularFileIsReportedUnread) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.jsonl"), device = dir.file("device.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", device);
  for (const std::string& path : {fifo, device}) {
    auto outcome = redact_telemetry_file(path, kErased);
    ASSERT_FALSE(outcome.has_value()) << path;
    EXPECT_TRUE(outcome.error().not_regular) << path;
    EXPECT_FALSE(outcome.error().not_found) << path;
  }
  auto missing = redact_telemetry_file(dir.file("missing.jsonl"), kErased);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found);
}

// Torn and joined records lose their erased ids as whole ones do; the last piece keeps its
// missing line feed.
TEST(TelemetryFileRedaction, TornAndJoinedRecordsAreRedacted) {
  TempDir dir;
  const std::string sink = dir.file("t.jsonl");
  write_file(sink, R"({"result_stable_ids":["l:go{"result_stable_ids":["l:gone"]})" "\n"
                   R"({"result_stable_ids":["h:x","l:gone)");
  ASSERT_TRUE(redact_telemetry_file(sink, kErased).has_value());
  EXPECT_EQ(read_file(sink), R"({"result_stable_ids":["l:go{"result_stable_ids":["[erased]"]})" "\n"
                             R"({"result_stable_ids":["h:x","[erased])");
}

// How much more memory a child process held at its highest while it redacted `file` than
// before, in MiB; -1 when the system cannot say.
int peak_growth_mib_of_redaction(const std::string& file, const ErasedIdSet& erased) {
  const auto kib_of = [](const char* field) -> long {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
  };
  const pid_t child = fork();
  if (child == 0) {
    const long before = kib_of("VmRSS:");
    // The high-water mark starts again from here.
    if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush) || before < 0) _exit(255);
    if (!redact_telemetry_file(file, erased)) _exit(254);
    _exit(static_cast<int>(std::min<long>(250, std::max<long>(0, kib_of("VmHWM:") - before) / 1024)));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  const int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code == 254 ? -2 : code;
}

// A file without a single line break is read in pieces like any other: the memory its
// redaction takes does not grow with the file (a file of 96 MiB here).
TEST(TelemetryFileRedaction, AFileWithoutLineBreaksIsRedactedInBoundedMemory) {
  TempDir dir;
  const std::string sink = dir.file("t.jsonl");
  const std::string filler((size_t{32} << 20) - 6, 'x');
  write_file(sink, "l:gone" + filler + "l:gone" + filler + "l:gone" + filler);
  const int growth = peak_growth_mib_of_redaction(sink, kErased);
  if (growth == -1) GTEST_SKIP() << "this system does not let a process reset its peak memory";
  ASSERT_GE(growth, 0) << "the redaction failed";
  EXPECT_LT(growth, 40) << "MiB more at its highest";
  const std::string redacted = read_file(sink);
  EXPECT_EQ(redacted.size(), 3 * (filler.size() + kErasedMarker.size()));
  EXPECT_EQ(redacted.find("l:gone"), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
