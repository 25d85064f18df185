// Sixteen-lane float vectors (GCC vector extensions) for the encoder's kernels, which
// are compiled once per instruction set in the same file (vector_kernels.cc,
// weight_product.cc): one AVX-512 register, two AVX2 registers, four SSE registers. For
// those two files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define KORVANE_INLINE static inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_X86 1
#endif

namespace korvane::bert::simd {

typedef float vf __attribute__((vector_size(64)));
typedef int32_t vi __attribute__((vector_size(64)));
constexpr size_t kLanes = 16;

KORVANE_INLINE vf splat(float x) { return vf{} + x; }
KORVANE_INLINE vf vmin(vf a, vf b) { return a < b ? a : b; }
KORVANE_INLINE vf vmax(vf a, vf b) { return a > b ? a : b; }

KORVANE_INLINE vf load(const float* p) {
  vf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

KORVANE_INLINE void store(float* p, vf v) { std::memcpy(p, &v, sizeof v); }

// The first n (< 16) values of p, the other lanes set to `fill`.
KORVANE_INLINE vf load_partial(const float* p, size_t n, float fill) {
  float tmp[kLanes];
  for (size_t i = 0; i < kLanes; ++i) tmp[i] = i < n ? p[i] : fill;
  return load(tmp);
}

KORVANE_INLINE void store_partial(float* p, vf v, size_t n) {
  float tmp[kLanes];
  store(tmp, v);
  for (size_t i = 0; i < n; ++i) p[i] = tmp[i];
}

}  // namespace korvane::bert::simd
