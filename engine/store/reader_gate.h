// The engine's own readers of its database file, and a way to hold them out for a
// moment. Every engine connection that reads besides the writer (the reader threads, the
// projection dispatcher and workers, drain's idle checks) passes the gate around each of
// its requests, queries and commits. A hold closes the gate: readers that arrive wait
// before they start, and the hold waits for those inside to leave. A checkpoint that must
// restart the write-ahead log runs under a hold, so that no snapshot of the engine's own
// pins the log; a reader of another process is not held and still can.
//
// A hold never waits for ever: when the readers inside do not all leave by its deadline,
// it gives up and opens the gate again. Nothing is polled while waiting, and a reader
// waiting to enter holds nothing a hold waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane {

class ReaderGate {
 public:
  // One reader inside the gate; it leaves when the pass ends.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        if (gate_ != nullptr) gate_->leave();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class ReaderGate;
    explicit Pass(ReaderGate* gate) : gate_(gate) {}
    ReaderGate* gate_ = nullptr;
  };

  // The gate held, with nobody inside; it opens again when the hold ends.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        if (gate_ != nullptr) gate_->release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    ~Hold() {
      if (gate_ != nullptr) gate_->release();
    }

   private:
    friend class ReaderGate;
    explicit Hold(ReaderGate* gate) : gate_(gate) {}
    ReaderGate* gate_ = nullptr;
  };

  ReaderGate() = default;
  ReaderGate(const ReaderGate&) = delete;
  ReaderGate& operator=(const ReaderGate&) = delete;

  // Waits while the gate is held, then lets the caller in.
  Pass enter();
  // Closes the gate and waits, until `deadline`, for the readers inside to leave; nothing
  // (and the gate open again) when some are still inside then.
  std::optional<Hold> hold(std::chrono::steady_clock::time_point deadline);

  // Readers inside right now, readers waiting to enter, and whether a hold has closed the
  // gate (for tests).
  uint64_t inside() const;
  uint64_t waiting() const;
  bool held() const;

 private:
  void leave();
  void release();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t inside_ = 0;
  uint64_t waiting_ = 0;
  uint64_t holds_ = 0;
};

}  // namespace korvane
