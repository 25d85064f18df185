// Error counts per code name and activity counters of one engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane::lifecycle {

struct CounterSnapshot {
  uint64_t queries = 0;
  uint64_t writes = 0;
  uint64_t write_rows = 0;
  std::map<std::string, uint64_t> errors;
  uint64_t admin_ops = 0;
  uint64_t cache_hit = 0;
  uint64_t cache_miss = 0;
  uint64_t telemetry_records_dropped = 0;
};

class Counters {
 public:
  void record_error(std::string_view code_name);
  // Copies the map under its mutex, then reads the atomics (not one instant).
  CounterSnapshot snapshot() const;

  std::atomic<uint64_t> queries{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> write_rows{0};
  std::atomic<uint64_t> admin_ops{0};
  std::atomic<uint64_t> cache_hit{0};
  std::atomic<uint64_t> cache_miss{0};

 private:
  mutable std::mutex errors_mutex_;
  std::map<std::string, uint64_t, std::less<>> errors_;
};

}  // namespace korvane::lifecycle
