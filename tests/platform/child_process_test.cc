// A child process: the environment it is given (and the PATH it is looked up on), and the
// signal dispositions it starts with whatever its host ignores or catches.
#include "platform/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::process {
namespace {

// Everything the child writes on its standard output, until it closes it.
std::string output_of(ChildProcess& child) {
  UniqueFd out = child.take_stdout();
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ChildProcess, GetsTheGivenEnvironmentAndIsLookedUpOnItsPath) {
  testing::TempDir dir;
  const std::string bin = dir.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  testing::write_file(bin + "/korvane-print-env", "#!/bin/sh\nexec env\n");
  ASSERT_EQ(::chmod((bin + "/korvane-print-env").c_str(), 0755), 0);
  ::setenv("KORVANE_CHILD_TEST_PROCESS", "this process's own", 1);

  const Environment given({"PATH=" + bin + ":/usr/bin:/bin", "KORVANE_GIVEN=1", "EMPTY="});
  auto child = ChildProcess::spawn({"korvane-print-env"}, given);
  ASSERT_TRUE(child.has_value()) << child.error();
  std::vector<std::string> seen = lines_of(output_of(*child));
  // What the shell adds of its own (PWD, for one) aside, the child has exactly the copy.
  std::erase_if(seen, [](const std::string& line) { return line.starts_with("PWD=") || line.starts_with("SHLVL="); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"EMPTY=", "KORVANE_GIVEN=1", "PATH=" + bin + ":/usr/bin:/bin"}));

  // The program is not on this process's PATH, and the copy's PATH is the one searched.
  EXPECT_EQ(ChildProcess::spawn({"korvane-print-env"}, Environment({"PATH=/usr/bin:/bin"})).error(), ENOENT);
  ::unsetenv("KORVANE_CHILD_TEST_PROCESS");
}

// The bits of a "SigIgn:"-style mask line of /proc/<pid>/status.
uint64_t mask_of(const std::string& status, const std::string& field) {
  for (const std::string& line : lines_of(status)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  return 0;
}

bool has(uint64_t mask, int signal) { return (mask >> (signal - 1)) & 1; }

TEST(ChildProcess, StartsWithDefaultDispositionsForWhatTheHostIgnoresOrCatches) {
  // As a Python host sets them: SIGPIPE and SIGXFSZ ignored, SIGINT caught; SIGUSR2
  // ignored by the host's own choice stays ignored, as it does across exec.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  struct sigaction pipe_before {}, xfsz_before {}, int_before {}, usr2_before {};
  ::sigaction(SIGPIPE, &ignore, &pipe_before);
  ::sigaction(SIGXFSZ, &ignore, &xfsz_before);
  ::sigaction(SIGUSR2, &ignore, &usr2_before);
  ::sigaction(SIGINT, &caught, &int_before);

  auto child = ChildProcess::spawn({"cat", "/proc/self/status"}, Environment({"PATH=/usr/bin:/bin"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::string status = output_of(*child);

  ::sigaction(SIGPIPE, &pipe_before, nullptr);
  ::sigaction(SIGXFSZ, &xfsz_before, nullptr);
  ::sigaction(SIGUSR2, &usr2_before, nullptr);
  ::sigaction(SIGINT, &int_before, nullptr);

  const uint64_t ignored = mask_of(status, "SigIgn");
  EXPECT_FALSE(has(ignored, SIGPIPE)) << status;
  EXPECT_FALSE(has(ignored, SIGXFSZ)) << status;
  EXPECT_FALSE(has(ignored, SIGINT)) << status;
  EXPECT_TRUE(has(ignored, SIGUSR2)) << status;
  EXPECT_EQ(mask_of(status, "SigBlk"), 0u) << status;
}

}  // namespace
}  // namespace korvane::process
