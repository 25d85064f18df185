/*
 * Passes one optional vector between threads under one mutex: the first fill wins and wakes every
 * waiting take.
 */
#include "engine/search/query_vector_slot.h"

#include "engine/read/reader_pool.h"

namespace korvane {

void QueryVectorSlot::fill(std::optional<std::vector<float>> vector) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  vector_ = std::move(vector);
  done_ = true;
  filled_.notify_all();
}

std::optional<std::vector<float>> QueryVectorSlot::take(const RequestCancellation* cancellation) {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (cancellation != nullptr && cancellation->cancelled()) return std::nullopt;
    // A bounded wait lets take see a cancellation within one poll interval even when no fill
    // comes.
    filled_.wait_for(lock, kPollInterval);
  }
  return std::move(vector_);
}

}  // namespace korvane
