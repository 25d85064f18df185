// Float vectors of the machine's native widths (GCC vector extensions) for the encoder's
// kernels, which are written once as templates over the vector type and compiled once
// per instruction set in the same file (vector_kernels.cc, weight_product.cc,
// attention_head.cc): 16 lanes (one AVX-512 register), 8 lanes (one AVX2 register), 4
// lanes (one SSE register, the baseline). A vector wider than the instruction set's
// registers would be split by the compiler, which then keeps it in memory and works lane
// by lane; each set therefore uses its own width. For those files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define KORVANE_INLINE static inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_X86 1
#endif

namespace korvane::bert::simd {

typedef float f4 __attribute__((vector_size(16)));
typedef float f8 __attribute__((vector_size(32)));
typedef float f16 __attribute__((vector_size(64)));
typedef int32_t i4 __attribute__((vector_size(16)));
typedef int32_t i8 __attribute__((vector_size(32)));
typedef int32_t i16 __attribute__((vector_size(64)));

// The integer vector of the same lanes as V.
template <class V>
struct IntOf;
template <>
struct IntOf<f4> {
  using type = i4;
};
template <>
struct IntOf<f8> {
  using type = i8;
};
template <>
struct IntOf<f16> {
  using type = i16;
};
template <class V>
using int_of = typename IntOf<V>::type;

// The unsigned integer vector of the same lanes as V, for bit arithmetic that may wrap.
template <class V>
struct UintOf {
  typedef uint32_t type __attribute__((vector_size(sizeof(V))));
};
template <class V>
using uint_of = typename UintOf<V>::type;

template <class V>
constexpr size_t lanes = sizeof(V) / sizeof(float);

template <class V>
KORVANE_INLINE V splat(float x) {
  return V{} + x;
}
template <class V>
KORVANE_INLINE V vmin(V a, V b) {
  return a < b ? a : b;
}
template <class V>
KORVANE_INLINE V vmax(V a, V b) {
  return a > b ? a : b;
}

// x in every lane (a shuffle of lane 0, so no arithmetic is spent on it).
template <class V>
KORVANE_INLINE V broadcast(float x) {
  return __builtin_shuffle(V{x}, int_of<V>{});
}

template <class V>
KORVANE_INLINE V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
KORVANE_INLINE void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// The first n (< lanes) values of p, the other lanes set to `fill`.
template <class V>
KORVANE_INLINE V load_partial(const float* p, size_t n, float fill) {
  float tmp[lanes<V>];
  for (size_t i = 0; i < lanes<V>; ++i) tmp[i] = i < n ? p[i] : fill;
  return load<V>(tmp);
}

template <class V>
KORVANE_INLINE void store_partial(float* p, V v, size_t n) {
  float tmp[lanes<V>];
  store(tmp, v);
  for (size_t i = 0; i < n; ++i) p[i] = tmp[i];
}

template <class V>
KORVANE_INLINE float horizontal_sum(V v) {
  float s = 0.0f;
  for (size_t i = 0; i < lanes<V>; ++i) s += v[i];
  return s;
}

template <class V>
KORVANE_INLINE float horizontal_max(V v) {
  float m = v[0];
  for (size_t i = 1; i < lanes<V>; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

}  // namespace korvane::bert::simd
