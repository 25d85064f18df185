/*
 * Allocates 64-byte aligned float arrays, freed with std::free, and keeps one growing buffer per
 * thread for scratch space.
 */
#include "platform/bert/float_buffer.h"

#include <cstdlib>
#include <new>

namespace korvane::bert {

namespace {
constexpr size_t kAlignment = 64;
}

FloatBuffer::FloatBuffer(size_t count) : size_(count) {
  if (count == 0) return;
  if (count > (SIZE_MAX - kAlignment) / sizeof(float)) throw std::bad_alloc();
  // Rounds the size up to a multiple of 64, as aligned_alloc requires: 10 floats (40 bytes) take
  // 64.
  size_t bytes = (count * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
  void* p = std::aligned_alloc(kAlignment, bytes);
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<float*>(p));
}

void FloatBuffer::Free::operator()(float* p) const { std::free(p); }

float* thread_scratch(size_t count) {
  thread_local FloatBuffer scratch;
  if (scratch.size() < count) {
    scratch = FloatBuffer();  // release first, so the old and new block never coexist
    // The extra quarter means slowly rising requests reallocate rarely.
    scratch = FloatBuffer(count + count / 4);
  }
  return scratch.data();
}

}  // namespace korvane::bert
