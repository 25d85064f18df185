// Counts of this process's threads and descriptors, read from /proc.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// The count of threads named `prefix...` once it reaches `expected`, or the last count seen
// when `limit` passes first. A joined thread can stay listed in /proc for a moment after
// its join returns (the kernel wakes the joiner before it reaps the task), so a count
// taken right after a join may still include it; a thread that was never joined stays.
inline size_t settled_thread_count(size_t expected, const std::string& prefix = "",
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t n = count_threads(prefix);
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count_threads(prefix);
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
