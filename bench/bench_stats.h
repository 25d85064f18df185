// Small helpers the benchmarks share: elapsed milliseconds, medians, the machine's load
// average (printed with every figure, as the machine is shared) and the process's
// anonymous memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace korvane::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// "1.00 2.00 3.00": the 1, 5 and 15 minute load averages.
inline std::string load_averages() {
  double avg[3] = {0, 0, 0};
  if (getloadavg(avg, 3) < 0) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return buf;
}

// RssAnon of this process in kB (from /proc/self/status), 0 when it cannot be read.
inline long rss_anon_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace korvane::bench
