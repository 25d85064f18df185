// A caller's way to cut a long wait short (the user pressed Ctrl-C): a check that the
// waits ask every kPollInterval. The check may do real work (take another runtime's lock,
// run its handlers, which may call back into the operation's owner on this thread), so a
// wait that asks it while holding locks of its own must refuse such a call back rather
// than let it wait for them. Once the check has answered true the interruption stays
// requested and is not asked again. One interruption belongs to one call and is asked
// only on that call's thread.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace korvane::time {

class Interruption {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{50};

  // Never requested.
  Interruption() = default;
  explicit Interruption(std::function<bool()> check) : check_(std::move(check)) {}
  // Requested when `caller` is, or when `also` answers true: a reason of the operation's
  // own to stop its waits (asked only while `caller` is not requested). What it is told
  // about the operation's outcome (mark_committed) reaches `caller` too. `caller` outlives it.
  Interruption(const Interruption& caller, std::function<bool()> also)
      : check_([&caller, also = std::move(also)] { return caller.requested() || also(); }), caller_(&caller) {}

  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // Asks the check (unless it has already answered true); true once it has.
  bool requested() const {
    if (!requested_ && check_) requested_ = check_();
    return requested_;
  }
  // Whether an earlier requested() found the interruption requested; never asks the check.
  bool was_requested() const { return requested_; }
  // Whether it has a check at all (an interruption without one is never requested, so a
  // wait need not wake up to ask it).
  bool can_be_requested() const { return static_cast<bool>(check_); }

  // The operation had gone past the point where it could stop (an erasure that had
  // committed) when the interruption was requested: its outcome stands. The caller still
  // reports the interruption, and with it that outcome.
  void mark_committed() const {
    committed_ = true;
    if (caller_ != nullptr) caller_->mark_committed();
  }
  bool was_committed() const { return committed_; }

  // The interruption of callers that never interrupt (never destroyed: threads still
  // waiting while the process exits may hold it).
  static const Interruption& none() {
    static const Interruption* const kNone = new Interruption();
    return *kNone;
  }

 private:
  std::function<bool()> check_;
  const Interruption* caller_ = nullptr;
  mutable bool requested_ = false;
  mutable bool committed_ = false;
};

// Asks an interruption at most once per poll interval, for callbacks that come far more
// often (an SQLite progress handler, a loop over many rows). Same thread as the
// interruption; the first question comes one interval after construction.
class InterruptionPoll {
 public:
  explicit InterruptionPoll(const Interruption& interruption)
      : interruption_(interruption), next_(std::chrono::steady_clock::now() + Interruption::kPollInterval) {}

  bool requested() {
    if (interruption_.was_requested()) return true;
    if (!interruption_.can_be_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + Interruption::kPollInterval;
    return interruption_.requested();
  }

 private:
  const Interruption& interruption_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace korvane::time
