/*
 * Keeps per-code error counts in a mutex-guarded map beside atomic activity counters, and copies
 * both into a plain snapshot.
 */
#include "engine/observe/counters.h"

namespace korvane::lifecycle {

void Counters::record_error(std::string_view code_name) {
  std::lock_guard lock(errors_mutex_);
  // The map's transparent comparator finds the view without building a string; one is built only
  // for a new code, which starts at 1.
  auto it = errors_.find(code_name);
  if (it == errors_.end()) {
    errors_.emplace(std::string(code_name), 1);
  } else {
    ++it->second;
  }
}

CounterSnapshot Counters::snapshot() const {
  CounterSnapshot out;
  {
    std::lock_guard lock(errors_mutex_);
    out.errors.insert(errors_.begin(), errors_.end());
  }
  out.queries = queries.load();
  out.writes = writes.load();
  out.write_rows = write_rows.load();
  out.admin_ops = admin_ops.load();
  out.cache_hit = cache_hit.load();
  out.cache_miss = cache_miss.load();
  return out;
}

}  // namespace korvane::lifecycle
