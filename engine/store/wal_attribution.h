// A diagnostic switch (KORVANE_WAL_ATTRIBUTION, any value) that prints every
// connection's transaction phase on standard error, to find which connection holds the
// write-ahead log back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/environment.h"

namespace korvane {

enum class WalRole : uint8_t { Writer = 0, ReaderWorker = 1, ProjectionDispatcher = 2, ProjectionWorker = 3 };

std::string_view wal_role_word(WalRole role);

namespace wal_phase {
inline constexpr std::string_view kOpened = "opened";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kTransactionOpened = "transaction_opened";
inline constexpr std::string_view kSnapshotAcquired = "snapshot_acquired";
inline constexpr std::string_view kCheckpointStart = "checkpoint_start";
inline constexpr std::string_view kCompleted = "completed";
}  // namespace wal_phase

struct WalAttributionEntry {
  WalRole role;
  uint64_t index;
  std::string phase;
  bool owning;
};

class WalAttributionCollector {
 public:
  // KORVANE_WAL_ATTRIBUTION of the environment: present (even empty) enables it.
  explicit WalAttributionCollector(const process::Environment& environment);
  explicit WalAttributionCollector(bool enabled);

  bool enabled() const { return enabled_; }
  void register_connection(WalRole role, uint64_t index);
  void set(WalRole role, uint64_t index, bool owning, std::string_view phase);
  std::vector<WalAttributionEntry> snapshot() const;
  std::atomic<bool>& checkpoint_active() { return checkpoint_active_; }

  // The line printed for a phase change (without writing it).
  std::string line(WalRole role, uint64_t index, std::string_view phase) const;

 private:
  void print(WalRole role, uint64_t index, std::string_view phase) const;

  const bool enabled_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<bool> checkpoint_active_{false};
  mutable std::mutex mutex_;
  std::map<std::pair<uint8_t, uint64_t>, std::pair<std::string, bool>> entries_;
};

// Reports "completed" then "idle" (not owning) for its connection when it ends.
class WalAttributionActivity {
 public:
  WalAttributionActivity(std::shared_ptr<WalAttributionCollector> collector, WalRole role, uint64_t index)
      : collector_(std::move(collector)), role_(role), index_(index) {}
  WalAttributionActivity(const WalAttributionActivity&) = delete;
  WalAttributionActivity& operator=(const WalAttributionActivity&) = delete;
  ~WalAttributionActivity();

 private:
  std::shared_ptr<WalAttributionCollector> collector_;
  WalRole role_;
  uint64_t index_;
};

}  // namespace korvane
