// An owned, 64-byte aligned array of floats (uninitialised on creation), and the
// per-thread scratch space of the forward pass. Allocation failure throws
// std::bad_alloc, which the encoder's entry points turn into an error value.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace korvane::bert {

class FloatBuffer {
 public:
  FloatBuffer() = default;
  explicit FloatBuffer(size_t count);

  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<float> span() { return {data_.get(), size_}; }
  std::span<const float> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], Free> data_;
  size_t size_ = 0;
};

// At least `count` floats of scratch owned by the calling thread, valid until the
// thread's next call. The space is kept for reuse and freed when the thread ends.
float* thread_scratch(size_t count);

}  // namespace korvane::bert
