// A child process: the signal dispositions it starts with whatever its host ignores or
// catches.
#include "platform/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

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

  auto child = ChildProcess::spawn({"/bin/cat", "/proc/self/status"});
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
