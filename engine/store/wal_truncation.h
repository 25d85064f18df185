// The write-ahead log checkpointed and truncated to nothing, with the engine's own readers
// held out for the moment it takes: for the completion of an erasure, and to keep the log
// under a bound.
//
// SQLite's own (passive) checkpoints copy the log back into the database file, but the log
// can start again from its beginning only when no reader holds a snapshot in it; with the
// engine's reader threads searching all the time one always does, and the log grows
// without end. Every reader of the file is the engine's own (the lock file keeps other
// engines out), so once the log passes the bound the engine holds its readers at their
// gate (queued requests wait, running ones finish), truncates the log and lets them go.
// A truncation also keeps the engine's own writes out: it runs under the writer mutex, so
// that no write transaction of the engine holds the log's write lock meanwhile (a
// checkpoint that cannot take it only copies the log back, and leaves it as long as it
// was). A reader the engine does not own (another process's shell) makes the checkpoint
// busy: the log is then left as it is and tried again once that reader has gone, the log
// has started again from its beginning (whoever truncated or restarted it) or it has grown
// by another quarter of the bound.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/store/reader_gate.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The one row of "PRAGMA wal_checkpoint(TRUNCATE)", negative values read as 0.
struct WalCheckpointCounts {
  bool busy = false;
  int64_t log_frames = 0;
  int64_t checkpointed_frames = 0;
};

// One "PRAGMA wal_checkpoint(TRUNCATE)" on `conn` with its busy timeout at 0 (set back
// afterwards, also when the checkpoint fails), so that it never waits for a reader.
sql::SqlResult<WalCheckpointCounts> checkpoint_truncate(sql::Connection& conn);

// What the bound has done so far.
struct WalBoundStats {
  uint64_t truncations = 0;    // the log passed the bound and was truncated
  uint64_t missed = 0;         // it passed the bound, but a reader was still inside or the log was busy
  uint64_t longest_hold_ms = 0;  // the longest time readers were held out (erasures included)
};

class WalTruncation {
 public:
  // 16 MiB: four times SQLite's own checkpoint threshold, so the engine holds its readers
  // once per 16 MiB written, never on an idle or a lightly written file.
  static constexpr uint64_t kDefaultBoundBytes = uint64_t{16} << 20;
  // How long the bound waits for the running reads to finish before it gives up. Each
  // time reads of the engine outlast the wait, it waits twice as long from then on, up to
  // kLongestBoundHoldWait, so that reads longer than the wait cannot keep the log growing;
  // each time they all finish within a quarter of it, half as long, down to kBoundHoldWait.
  static constexpr std::chrono::milliseconds kBoundHoldWait{1000};
  static constexpr std::chrono::milliseconds kLongestBoundHoldWait{4000};

  // `writer_mutex` is the engine's writer mutex: every write transaction of the engine
  // outside the readers' gate runs under it.
  WalTruncation(const std::string& database_path, std::shared_ptr<ReaderGate> gate,
                std::shared_ptr<std::mutex> writer_mutex);
  WalTruncation(const WalTruncation&) = delete;
  WalTruncation& operator=(const WalTruncation&) = delete;

  // Holds the readers (waiting up to `hold_wait` for the running ones) and runs
  // checkpoint_truncate on `conn`, which must be outside any transaction. One such
  // checkpoint runs at a time. When the running reads do not finish in time, the
  // checkpoint is tried all the same (busy if one of them pins the log).
  sql::SqlResult<WalCheckpointCounts> truncate_holding_readers(sql::Connection& conn,
                                                               std::chrono::milliseconds hold_wait);

  // Called after a commit on `conn` (now outside any transaction) by a thread that holds
  // the writer mutex: when the log file has passed the bound, truncates it with the
  // readers held. Never fails and never waits for another checkpoint. After a truncation
  // that could not be done, the next one is tried once the reader of another process that
  // was reading then has gone, once the log has started again from its beginning, or
  // else once it has grown by another quarter of the bound: a reader the engine does not
  // own costs the engine's readers one short hold per quarter, however fast the writes
  // come. Holding the writer mutex, it keeps the engine's writes out until it is done.
  void keep_under_bound(sql::Connection& conn);
  // The same, called by a thread that does not hold the writer mutex (the projection
  // runtime's workers): it takes the mutex when it is free, and else leaves the log to
  // the writer, which looks at it after its own commit.
  void keep_under_bound_when_writer_free(sql::Connection& conn);

  // 0 turns the bound off (the benchmark's baseline).
  void set_bound_bytes(uint64_t bytes) { bound_bytes_.store(bytes); }
  uint64_t bound_bytes() const { return bound_bytes_.load(); }
  WalBoundStats stats() const;
  const std::shared_ptr<ReaderGate>& gate() const { return gate_; }

 private:
  // The log when the bound last could not truncate it.
  struct Miss {
    uint64_t size = 0;
    std::optional<std::array<uint8_t, 12>> generation;  // see wal_generation
    bool other_process_reading = false;
    uint64_t retry_at_bytes = 0;
  };
  // How long the readers took to leave the gate; nothing when they had not left by the
  // deadline.
  using ReadersLeft = std::optional<std::chrono::steady_clock::duration>;

  // Under checkpoint_mutex_.
  sql::SqlResult<WalCheckpointCounts> truncate_locked(sql::Connection& conn, std::chrono::milliseconds hold_wait,
                                                      ReadersLeft* readers_left = nullptr);
  // The bound's next wait after one that found `readers_left` (under checkpoint_mutex_).
  void adapt_hold_wait(const ReadersLeft& readers_left);
  // Whether, and why, the bound tries again after a miss (under checkpoint_mutex_).
  enum class Retry { First, NotYet, LogStartedAgain, ReaderGone, Grown };
  Retry retry_after_miss(sql::Connection& conn, uint64_t size) const;

  const std::string wal_path_;
  const std::shared_ptr<ReaderGate> gate_;
  const std::shared_ptr<std::mutex> writer_mutex_;
  std::atomic<uint64_t> bound_bytes_{kDefaultBoundBytes};
  std::mutex checkpoint_mutex_;
  std::optional<Miss> miss_;  // under checkpoint_mutex_; cleared by every truncation
  std::chrono::milliseconds hold_wait_ = kBoundHoldWait;  // under checkpoint_mutex_
  std::atomic<uint64_t> truncations_{0};
  std::atomic<uint64_t> missed_{0};
  std::atomic<uint64_t> longest_hold_ms_{0};
};

}  // namespace korvane
