// Embedders that misbehave on purpose, for the projection runtime's tests: one that
// fails a number of times, one that hangs until released, one that is slow, one that
// answers with the wrong length or with NaN values.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "support/fake_embedder.h"

namespace korvane::testing {

// Fails its first `failures` calls, then answers like FakeEmbedder.
class FlakyEmbedder : public FakeEmbedder {
 public:
  FlakyEmbedder(uint64_t failures, uint32_t dimension = 8) : FakeEmbedder(dimension), failures_(failures) {}
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    if (attempts.fetch_add(1) < failures_) return std::unexpected(EmbedderError::failed("transient"));
    return FakeEmbedder::embed(text);
  }
  mutable std::atomic<uint64_t> attempts{0};

 private:
  uint64_t failures_;
};

// Holds every call, embed or embed_batch, until release(), then answers like
// FakeEmbedder; `entered` counts the calls (a batch counts once). Calls that begin after
// release() take `later_call` each (none by default).
class HangingEmbedder : public FakeEmbedder {
 public:
  explicit HangingEmbedder(std::chrono::milliseconds later_call = {}) : later_call_(later_call) {}
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    hold();
    return FakeEmbedder::embed(text);
  }
  std::expected<std::vector<Vector>, EmbedderError> embed_batch(
      const std::vector<std::string_view>& texts) const override {
    hold();
    std::vector<Vector> out;
    for (std::string_view text : texts) out.push_back(*FakeEmbedder::embed(text));
    return out;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  mutable std::atomic<uint64_t> entered{0};

 private:
  void hold() const {
    std::unique_lock lock(mutex_);
    entered.fetch_add(1);
    if (released_) {
      lock.unlock();
      std::this_thread::sleep_for(later_call_);
      return;
    }
    released_cv_.wait(lock, [&] { return released_; });
  }
  std::chrono::milliseconds later_call_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_cv_;
  bool released_ = false;
};

// Takes `delay` for every text, then answers like FakeEmbedder: a backlog that lasts.
class SlowEmbedder : public FakeEmbedder {
 public:
  explicit SlowEmbedder(std::chrono::milliseconds delay, uint32_t dimension = 8)
      : FakeEmbedder(dimension), delay_(delay) {}
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    std::this_thread::sleep_for(delay_);
    return FakeEmbedder::embed(text);
  }

 private:
  std::chrono::milliseconds delay_;
};

// Answers with `length` values (NaN values when `nan`), whatever its identity says.
class MalformedEmbedder : public FakeEmbedder {
 public:
  MalformedEmbedder(uint32_t length, bool nan, uint32_t dimension = 8)
      : FakeEmbedder(dimension), length_(length), nan_(nan) {}
  std::expected<Vector, EmbedderError> embed(std::string_view) const override {
    calls.fetch_add(1);
    return Vector(length_, nan_ ? std::numeric_limits<float>::quiet_NaN() : 0.5f);
  }

 private:
  uint32_t length_;
  bool nan_;
};

// Throws from every call: a fault inside the embedder.
class ThrowingEmbedder : public FakeEmbedder {
 public:
  using FakeEmbedder::FakeEmbedder;
  std::expected<Vector, EmbedderError> embed(std::string_view) const override { throw std::runtime_error("boom"); }
};

}  // namespace korvane::testing
