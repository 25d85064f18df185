// A child process started from an argument vector with its standard input, output and
// error piped to the parent (the caller reads the error pipe, for example with an
// OutputTail, so the child never blocks on it). The child's environment is a copy given
// by the caller, and the program is looked up on that copy's PATH before the child
// starts: nothing reads this process's own environment, which another thread may be
// changing. No shell ever sees the arguments or runs a file that is not a program. Only
// the two pipe ends reach the
// child: every descriptor this process opens close-on-exec stays behind. The child leads
// a process group of its own, so ending it ends whatever it started in that group. It dies
// with the thread that spawned it (a parent-death signal, SIGKILL, so also when this
// process is killed): keep that thread alive for as long as the child should run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/environment.h"
#include "platform/process/unique_fd.h"

namespace korvane::process {

// How a child ended: its exit status, or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int number = 0;  // the exit status, or the signal number
};

// "exited with status 3", "was killed by signal 9 (SIGKILL)".
std::string describe_exit(const ExitStatus& status);

class ChildProcess {
 public:
  // Spawns argv[0] with the rest as its arguments and `environment` as its environment;
  // the error is the errno of the failure (EINVAL for an empty vector or an argument
  // holding a NUL byte).
  static std::expected<ChildProcess, int> spawn(const std::vector<std::string>& argv,
                                                const Environment& environment);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Kills and reaps the child if that has not happened yet.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes; each can be taken once (an invalid descriptor after).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // A descriptor that becomes readable once the child has exited (a pidfd), without
  // reaping it; invalid when the system cannot give one.
  UniqueFd exit_notifier() const;

  // How the child ended, once it has (waiting up to `wait` for that), without reaping it;
  // nothing while it still runs.
  std::optional<ExitStatus> exit_status_within(std::chrono::milliseconds wait) const;

  // SIGKILL to the child's process group, grandchildren included (an error such as an
  // already exited child is ignored), then waits for the child so no zombie remains.
  // Idempotent.
  void kill_and_reap() noexcept;

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Reads only what the pipe `fd` holds now (no wait for more, so a grandchild that still
// holds the other end is not waited for), handing each chunk to `take` until it returns
// false. True when all of it was read and taken.
bool read_what_the_pipe_holds(int fd, const std::function<bool(std::string_view)>& take);

// Writes every byte to `fd`, retrying after interruptions. A closed reading end gives
// EPIPE as an error value: SIGPIPE is never delivered to the process for it.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// write_all for a pipe whose reader may stop reading: `fd` is switched to non-blocking
// mode and every wait for room ends at `deadline` (ETIMEDOUT) or, checked at least every
// `poll_interval`, when `cancelled` says so (ECANCELED).
std::expected<void, int> write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& cancelled,
                                         std::chrono::milliseconds poll_interval);

}  // namespace korvane::process
