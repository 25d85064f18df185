// Small helpers shared by the search benchmarks: stop with a message, unwrap an SQLite
// result or stop, the median of timed rounds and the machine's load average.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench_stats.h"
#include "platform/sqlite/connection.h"

namespace korvane::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(sql::SqlResult<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The median in milliseconds of `rounds` timed calls of `run`.
template <class F>
double median_ms(int rounds, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(ms_since(t0));
  }
  return median(std::move(ms));
}

// The medians of `rounds` timed calls of `run`: wall-clock time, and the CPU time of the
// whole process (every thread, so work handed to other threads counts too).
struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

inline double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class F>
Timing median_timing(int rounds, F&& run) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < rounds; ++i) {
    const double cpu0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    wall.push_back(ms_since(t0));
    cpu.push_back(process_cpu_ms() - cpu0);
  }
  return {median(std::move(wall)), median(std::move(cpu))};
}

// The one-minute load average, or -1 when it cannot be read.
inline double load_average() {
  double load = 0;
  return getloadavg(&load, 1) == 1 ? load : -1;
}

}  // namespace korvane::bench
