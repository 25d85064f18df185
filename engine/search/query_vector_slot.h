// The query's vector, handed from the caller's thread to the reader that runs its search:
// the caller embeds the query while the reader runs the full-text arms on the snapshot,
// and the reader takes the vector for the vector arm once they are done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane {

class RequestCancellation;

class QueryVectorSlot {
 public:
  // The caller, once: the query's vector, or nothing when it could not be embedded (the
  // search then goes without its vector arm). Later calls change nothing.
  void fill(std::optional<std::vector<float>> vector);

  // The reader: waits for fill, which the caller makes before it waits for the answer
  // (the embedding calls back into nothing that could wait on a reader). Gives up
  // (nothing) once `cancellation` (when given) is cancelled, asked every poll interval.
  // A close waits for the vector: the search in progress ends as it began.
  std::optional<std::vector<float>> take(const RequestCancellation* cancellation);

  static constexpr std::chrono::milliseconds kPollInterval{50};

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  bool done_ = false;
  std::optional<std::vector<float>> vector_;
};

// Fills the slot with nothing when dropped unfilled, so that no reader waits on a caller
// that left without an answer.
class QueryVectorFiller {
 public:
  explicit QueryVectorFiller(std::shared_ptr<QueryVectorSlot> slot) : slot_(std::move(slot)) {}
  QueryVectorFiller(const QueryVectorFiller&) = delete;
  QueryVectorFiller& operator=(const QueryVectorFiller&) = delete;
  ~QueryVectorFiller() { slot_->fill(std::nullopt); }
  void fill(std::optional<std::vector<float>> vector) { slot_->fill(std::move(vector)); }

 private:
  std::shared_ptr<QueryVectorSlot> slot_;
};

}  // namespace korvane
