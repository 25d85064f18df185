#include "engine/store/wal_truncation.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace korvane {

namespace {

int64_t non_negative(int64_t value) { return value < 0 ? 0 : value; }

uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void raise_to(std::atomic<uint64_t>& maximum, uint64_t value) {
  uint64_t seen = maximum.load();
  while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

sql::SqlResult<WalCheckpointCounts> checkpoint_truncate(sql::Connection& conn) {
  auto timeout = conn.query_int64("PRAGMA busy_timeout");
  if (!timeout) return std::unexpected(timeout.error());
  const int previous = static_cast<int>(std::clamp<int64_t>(timeout->value_or(0), 0, INT32_MAX));
  if (auto set = conn.set_busy_timeout(0); !set) return std::unexpected(set.error());
  WalCheckpointCounts counts;
  std::optional<sql::SqliteError> failure;
  if (auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)")) {
    auto row = stmt->step();
    if (!row) {
      failure = row.error();
    } else if (*row) {
      counts.busy = stmt->column_int64(0) != 0;
      counts.log_frames = non_negative(stmt->column_int64(1));
      counts.checkpointed_frames = non_negative(stmt->column_int64(2));
    } else {
      failure = sql::SqliteError{SQLITE_ERROR, "the checkpoint returned no row"};
    }
  } else {
    failure = stmt.error();
  }
  if (auto restored = conn.set_busy_timeout(previous); !restored && !failure) failure = restored.error();
  if (failure) return std::unexpected(*failure);
  return counts;
}

WalTruncation::WalTruncation(const std::string& database_path, std::shared_ptr<ReaderGate> gate)
    : wal_path_(database_path + "-wal"), gate_(std::move(gate)) {}

sql::SqlResult<WalCheckpointCounts> WalTruncation::truncate_holding_readers(sql::Connection& conn,
                                                                           std::chrono::milliseconds hold_wait) {
  std::lock_guard lock(checkpoint_mutex_);
  return truncate_locked(conn, hold_wait);
}

sql::SqlResult<WalCheckpointCounts> WalTruncation::truncate_locked(sql::Connection& conn,
                                                                  std::chrono::milliseconds hold_wait) {
  const auto began = std::chrono::steady_clock::now();
  std::optional<ReaderGate::Hold> hold;
  if (gate_) hold = gate_->hold(began + hold_wait);
  // Without the hold (a read ran past the wait) the checkpoint is still tried: it may
  // pass, and when it is busy it says how much of the log is left.
  auto counts = checkpoint_truncate(conn);
  if (hold) {
    hold.reset();
    const auto held = std::chrono::steady_clock::now() - began;
    raise_to(longest_hold_ms_, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
  }
  return counts;
}

void WalTruncation::keep_under_bound(sql::Connection& conn) {
  const uint64_t bound = bound_bytes_.load();
  if (bound == 0) return;
  const uint64_t size = file_size(wal_path_);
  if (size <= bound) return;
  std::unique_lock lock(checkpoint_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another checkpoint is running
  if (retry_at_bytes_ != 0 && size < retry_at_bytes_) return;
  auto counts = truncate_locked(conn, kBoundHoldWait);
  if (counts && !counts->busy) {
    retry_at_bytes_ = 0;
    truncations_.fetch_add(1);
    return;
  }
  missed_.fetch_add(1);
  retry_at_bytes_ = size + std::max<uint64_t>(bound / 4, 1);
}

WalBoundStats WalTruncation::stats() const {
  return WalBoundStats{truncations_.load(), missed_.load(), longest_hold_ms_.load()};
}

}  // namespace korvane
