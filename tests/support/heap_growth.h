// How much more heap memory a piece of work held at its highest than before it began,
// sampled while the work runs statements on one connection. A test of a step that must
// not hold memory in proportion to the rows it walks runs it over rows whose total size
// is far above the bound it checks.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "platform/sqlite/progress_guard.h"

namespace korvane::testing {

// Bytes in use by the allocator, small blocks and mapped large ones.
inline size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The highest heap in use while `work` ran, minus the heap in use before it (0 when it
// never rose above), sampled every few hundred virtual-machine steps of the statements
// `work` runs on `conn`. Under a sanitizer that keeps its own heap, it reads 0.
inline size_t peak_heap_growth(sql::Connection& conn, const std::function<void()>& work) {
  const size_t before = heap_in_use();
  size_t peak = before;
  {
    const sql::ProgressGuard sample(conn, [&peak] {
      peak = std::max(peak, heap_in_use());
      return false;
    });
    work();
  }
  return peak - before;
}

// Whether the tests run on the engine's own SQLite page cache (make test-pcache2). That
// cache never asks SQLite to spill a transaction's changed pages to the log, so there a
// transaction holds every page it changes in memory until it commits.
inline bool on_own_page_cache() {
  const char* on = std::getenv("KORVANE_PERF_SQLITE_PCACHE2");
  return std::getenv("KORVANE_PERF_EXPERIMENTS") != nullptr && on != nullptr && std::string_view(on) == "1";
}

}  // namespace korvane::testing
