// Counts of this process's threads and descriptors, read from /proc.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::testing {

// Threads whose OS name starts with `prefix` ("" counts every thread).
inline size_t count_threads(const std::string& prefix = "") {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

inline size_t count_descriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); it != std::filesystem::directory_iterator();
       ++it) {
    ++n;
  }
  return n;
}

}  // namespace korvane::testing
