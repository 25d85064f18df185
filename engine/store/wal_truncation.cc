#include "engine/store/wal_truncation.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Bytes 12 to 23 of the log's header: its checkpoint sequence number and its two salts,
// which SQLite changes each time the log starts again from its beginning (after a
// truncation, or when a writer reuses a log that was copied back whole). Nothing when the
// file is absent or shorter than its header.
std::optional<std::array<uint8_t, 12>> wal_generation(const std::string& wal_path) {
  const int fd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<uint8_t, 12> bytes{};
  ssize_t n = 0;
  do {
    n = ::pread(fd, bytes.data(), bytes.size(), 12);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  return bytes;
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

WalTruncation::WalTruncation(const std::string& database_path, std::shared_ptr<ReaderGate> gate,
                             std::shared_ptr<std::mutex> writer_mutex)
    : wal_path_(database_path + "-wal"), gate_(std::move(gate)), writer_mutex_(std::move(writer_mutex)) {}

sql::SqlResult<WalCheckpointCounts> WalTruncation::truncate_holding_readers(sql::Connection& conn,
                                                                           std::chrono::milliseconds hold_wait) {
  std::lock_guard lock(checkpoint_mutex_);
  return truncate_locked(conn, hold_wait);
}

sql::SqlResult<WalCheckpointCounts> WalTruncation::truncate_locked(sql::Connection& conn,
                                                                  std::chrono::milliseconds hold_wait,
                                                                  ReadersLeft* readers_left) {
  const auto began = std::chrono::steady_clock::now();
  std::optional<ReaderGate::Hold> hold;
  if (gate_) hold = gate_->hold(began + hold_wait);
  if (readers_left != nullptr) {
    *readers_left = !gate_ || hold ? ReadersLeft(std::chrono::steady_clock::now() - began) : std::nullopt;
  }
  // Without the hold (a read ran past the wait) the checkpoint is still tried: it may
  // pass, and when it is busy it says how much of the log is left.
  auto counts = checkpoint_truncate(conn);
  if (counts && !counts->busy) miss_.reset();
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
  const Retry retry = miss_ ? retry_after_miss(conn, size) : Retry::First;
  if (retry == Retry::NotYet) return;
  ReadersLeft readers_left;
  auto counts = truncate_locked(conn, hold_wait_, &readers_left);
  adapt_hold_wait(readers_left);
  if (counts && !counts->busy) {
    truncations_.fetch_add(1);
    return;
  }
  missed_.fetch_add(1);
  Miss miss;
  miss.size = size;
  miss.generation = wal_generation(wal_path_);
  // A reader of another process that was back as soon as it had gone is waited out by
  // growth alone: such readers cost one hold per quarter at most.
  miss.other_process_reading = retry != Retry::ReaderGone && conn.other_process_reading().value_or(false);
  miss.retry_at_bytes = size + std::max<uint64_t>(bound / 4, 1);
  miss_ = miss;
}

void WalTruncation::adapt_hold_wait(const ReadersLeft& readers_left) {
  if (!readers_left) {
    hold_wait_ = std::min(2 * hold_wait_, kLongestBoundHoldWait);
  } else if (*readers_left < hold_wait_ / 4) {
    hold_wait_ = std::max(hold_wait_ / 2, kBoundHoldWait);
  }
}

void WalTruncation::keep_under_bound_when_writer_free(sql::Connection& conn) {
  const uint64_t bound = bound_bytes_.load();
  if (bound == 0 || file_size(wal_path_) <= bound) return;
  std::unique_lock writer(*writer_mutex_, std::try_to_lock);
  if (!writer.owns_lock()) return;  // the writer looks at the log after its own commit
  keep_under_bound(conn);
}

WalTruncation::Retry WalTruncation::retry_after_miss(sql::Connection& conn, uint64_t size) const {
  // Truncated or started again since the miss, by anyone: whatever held it is gone.
  if (size < miss_->size || wal_generation(wal_path_) != miss_->generation) return Retry::LogStartedAgain;
  if (miss_->other_process_reading && !conn.other_process_reading().value_or(true)) return Retry::ReaderGone;
  return size >= miss_->retry_at_bytes ? Retry::Grown : Retry::NotYet;
}

WalBoundStats WalTruncation::stats() const {
  return WalBoundStats{truncations_.load(), missed_.load(), longest_hold_ms_.load()};
}

}  // namespace korvane
