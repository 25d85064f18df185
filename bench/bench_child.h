// Running this benchmark program again as a fresh process (for figures that must not
// carry anything of the parent: memory, process-wide settings).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

// Runs /proc/self/exe as `name` with `args` (and `envp`, or this environment when null);
// its standard output when it exited with status 0, none otherwise.
inline std::optional<std::string> output_of_self(const char* name, const std::vector<std::string>& args,
                                                 char* const* envp = nullptr) {
  std::vector<char*> argv{const_cast<char*>(name)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    if (envp != nullptr) {
      execve("/proc/self/exe", argv.data(), envp);
    } else {
      execv("/proc/self/exe", argv.data());
    }
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  std::array<char, 256> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvane::bench
