#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace korvane::process {

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Every signal blocked on the calling thread for the scope, so no handler of this process
// runs in a child started meanwhile before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

// What the child needs, prepared before it starts: it only makes system calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  pid_t parent = -1;
  // Written by the child (which shares this process's memory until it runs the program)
  // when it cannot: the errno of the failure.
  volatile int* failure = nullptr;
};

// In the child, never returns. It dies with the thread that started it (a parent-death
// signal, set before anything else; a parent already gone by then ends it at once), leads
// a process group of its own, has default dispositions for the signals this process
// handles and for SIGPIPE and SIGXFSZ (which a host may ignore: Python does; a program
// then gets EPIPE or EFBIG where it would have been stopped), an empty mask, and the pipe
// ends as descriptors 0, 1 and 2. It runs on memory it shares with this process until the
// exec: only system calls, nothing that allocates or takes a lock.
[[noreturn]] void become_child(const ChildPlan& plan) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) {
    *plan.failure = ESRCH;
    ::_exit(127);
  }
  ::setpgid(0, 0);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    const bool caught =
        (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
    if (caught || number == SIGPIPE || number == SIGXFSZ) {
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      ::sigaction(number, &defaults, nullptr);
    }
  }
  // Moved above 2 first, so no pipe end that already is 0, 1 or 2 is overwritten before it
  // is placed; the copies close at exec.
  const int ends[3] = {::fcntl(plan.stdin_fd, F_DUPFD_CLOEXEC, 3), ::fcntl(plan.stdout_fd, F_DUPFD_CLOEXEC, 3),
                       ::fcntl(plan.stderr_fd, F_DUPFD_CLOEXEC, 3)};
  for (int target = 0; target < 3; ++target) {
    if (ends[target] < 0 || ::dup2(ends[target], target) < 0) {
      *plan.failure = errno;
      ::_exit(127);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  *plan.failure = errno;
  ::_exit(127);
}

// Starts the child with vfork: it borrows this process's memory (no copy of its pages,
// however large the process) and the calling thread waits until it has run the program
// or failed to. The pid, or the errno of the failure to start it.
std::expected<pid_t, int> start_child(const ChildPlan& plan) {
  const AllSignalsBlocked blocked;
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(plan);
  if (pid < 0) return std::unexpected(errno);
  return pid;
}

// The file `name` runs as: `name` itself when it holds a slash, else the first executable
// regular file of that name in a folder of the environment's PATH (the system's default
// folders when PATH is unset). Looked up before the child starts, which then only runs it:
// a file that is not a program fails with ENOEXEC rather than being handed to a shell.
std::expected<std::string, int> program_path(const std::string& name, const Environment& environment) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  std::string search;
  if (const std::optional<std::string_view> path = environment.get("PATH")) {
    search = *path;
  } else {
    search.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!search.empty()) ::confstr(_CS_PATH, search.data(), search.size());
    search.resize(std::strlen(search.c_str()));
  }
  int failure = ENOENT;
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(start, end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    start = end + 1;
  }
  return std::unexpected(failure);
}

}  // namespace

std::expected<ChildProcess, int> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                     const Environment& environment) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> variables;
  variables.reserve(environment.entries().size() + 1);
  for (const std::string& entry : environment.entries()) variables.push_back(const_cast<char*>(entry.c_str()));
  variables.push_back(nullptr);
  const std::expected<std::string, int> program = program_path(argv.front(), environment);
  if (!program) return std::unexpected(program.error());

  auto to_child = make_pipe();
  if (!to_child) return std::unexpected(to_child.error());
  auto from_child = make_pipe();
  if (!from_child) return std::unexpected(from_child.error());
  auto errors_from_child = make_pipe();
  if (!errors_from_child) return std::unexpected(errors_from_child.error());

  volatile int failure = 0;
  const ChildPlan plan{program->c_str(),
                       args.data(),
                       variables.data(),
                       to_child->read_end.get(),
                       from_child->write_end.get(),
                       errors_from_child->write_end.get(),
                       ::getpid(),
                       &failure};
  const std::expected<pid_t, int> pid = start_child(plan);
  if (!pid) return std::unexpected(pid.error());
  if (failure != 0) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(static_cast<int>(failure));
  }
  return ChildProcess(*pid, std::move(to_child->write_end), std::move(from_child->read_end),
                      std::move(errors_from_child->read_end));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

UniqueFd ChildProcess::exit_notifier() const {
  if (pid_ <= 0) return UniqueFd();
  const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
  if (fd >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return UniqueFd(fd >= 0 ? static_cast<int>(fd) : -1);
}

std::optional<ExitStatus> ChildProcess::exit_status_within(std::chrono::milliseconds wait) const {
  if (pid_ <= 0) return std::nullopt;
  // Where the system gives no exit notifier, the child is looked at once.
  if (UniqueFd exited = exit_notifier(); exited.valid()) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    pollfd watched{exited.get(), POLLIN, 0};
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&watched, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) >= 0 || errno != EINTR) break;
    }
  }
  // Looked at without reaping: the zombie keeps the process group's id until
  // kill_and_reap.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || info.si_pid != pid_) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{false, info.si_status};
  return ExitStatus{true, info.si_status};
}

std::string describe_exit(const ExitStatus& status) {
  if (!status.signaled) return "exited with status " + std::to_string(status.number);
  std::string text = "was killed by signal " + std::to_string(status.number);
  if (const char* name = ::sigabbrev_np(status.number)) text += std::string(" (SIG") + name + ")";
  return text;
}

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  // The group first: the child, not yet reaped, keeps the group's id from being reused.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

namespace {

// Blocks SIGPIPE on the calling thread for the scope, and on leaving consumes a SIGPIPE
// that the scope raised and that was not pending before, so it is never delivered.
class SigpipeSuppressed {
 public:
  SigpipeSuppressed() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  ~SigpipeSuppressed() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeSuppressed(const SigpipeSuppressed&) = delete;
  SigpipeSuppressed& operator=(const SigpipeSuppressed&) = delete;

 private:
  sigset_t previous_{};
  bool was_pending_ = false;
};

}  // namespace

bool read_what_the_pipe_holds(int fd, const std::function<bool(std::string_view)>& take) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return false;
  for (auto left = static_cast<size_t>(available); left > 0;) {
    char buffer[8192];
    const ssize_t got = ::read(fd, buffer, std::min(left, sizeof buffer));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    left -= static_cast<size_t>(got);
    if (!take(std::string_view(buffer, static_cast<size_t>(got)))) return false;
  }
  return true;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  SigpipeSuppressed guard;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

std::expected<void, int> write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& cancelled,
                                         std::chrono::milliseconds poll_interval) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    return std::unexpected(errno);
  }
  SigpipeSuppressed guard;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
    // No room: wait for the reader, a slice at a time.
    for (;;) {
      if (cancelled && cancelled()) return std::unexpected(ECANCELED);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::unexpected(ETIMEDOUT);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pollfd target{fd, POLLOUT, 0};
      const int ready = ::poll(&target, 1, static_cast<int>(std::min(left, poll_interval).count()));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(errno);
    }
  }
  return {};
}

}  // namespace korvane::process
