// The engine's own readers of its database file, and a way to hold them out for a
// moment. Every engine connection that reads besides the writer (the reader threads, the
// projection dispatcher and workers, drain's idle checks) passes the gate around each of
// its requests, queries and commits, and around the first reads of the connection it
// opens (a thread suspended in one would pin the log as long). A hold closes the gate: readers that arrive wait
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
 private:
  void leave();
  void release();

 public:
  // A move-only handle that calls `End` on its gate when it ends.
  template <void (ReaderGate::*End)()>
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        if (gate_ != nullptr) (gate_->*End)();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    ~Handle() {
      if (gate_ != nullptr) (gate_->*End)();
    }

   private:
    friend class ReaderGate;
    explicit Handle(ReaderGate* gate) : gate_(gate) {}
    ReaderGate* gate_ = nullptr;
  };
  // One reader inside the gate; it leaves when the pass ends.
  using Pass = Handle<&ReaderGate::leave>;
  // The gate held, with nobody inside; it opens again when the hold ends.
  using Hold = Handle<&ReaderGate::release>;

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
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t inside_ = 0;
  uint64_t waiting_ = 0;
  uint64_t holds_ = 0;
};

}  // namespace korvane
