/*
 * Counts readers inside, readers waiting and holds under one mutex, with one condition variable
 * for every change. A hold raises its count before it waits, so readers arriving after it queue in
 * enter while those inside finish; the gate opens again once the count of holds is back at zero.
 */
#include "engine/store/reader_gate.h"

namespace korvane {

ReaderGate::Pass ReaderGate::enter() {
  std::unique_lock lock(mutex_);
  if (holds_ != 0) {
    ++waiting_;
    changed_.wait(lock, [&] { return holds_ == 0; });
    --waiting_;
  }
  ++inside_;
  return Pass(this);
}

std::optional<ReaderGate::Hold> ReaderGate::hold(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++holds_;
  if (changed_.wait_until(lock, deadline, [&] { return inside_ == 0; })) return Hold(this);
  // A hold that timed out wakes the queued readers when it was the last hold.
  --holds_;
  if (holds_ == 0) changed_.notify_all();
  return std::nullopt;
}

void ReaderGate::leave() {
  std::lock_guard lock(mutex_);
  --inside_;
  if (inside_ == 0 && holds_ != 0) changed_.notify_all();
}

void ReaderGate::release() {
  std::lock_guard lock(mutex_);
  --holds_;
  if (holds_ == 0) changed_.notify_all();
}

uint64_t ReaderGate::inside() const {
  std::lock_guard lock(mutex_);
  return inside_;
}

bool ReaderGate::held() const {
  std::lock_guard lock(mutex_);
  return holds_ != 0;
}

uint64_t ReaderGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace korvane
