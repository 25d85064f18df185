// The softmax of one row, in the native vector V of the instruction set the caller is
// compiled for (simd_vector.h): for vector_kernels.cc's softmax_rows, and its two steps
// for attention (attention_head.cc), which exponentiates each block of scores while they
// are in the first-level cache and divides the context rows by the sums instead of the
// scores. For kernel files only.
//
// Every element goes through the same vector code (the row's tail is padded into a full
// vector), so a value does not depend on its position in the row.
#pragma once

#include <cstddef>

#include "platform/bert/simd_vector.h"

namespace korvane::bert::simd {

// e^x for x <= 0 (what softmax takes once the row's maximum is subtracted) within about
// one and a half units in the last place; below -87.3 (where e^x leaves the normal
// floats, and down to minus infinity) exactly zero, so that masked scores add nothing.
// x = n ln 2 + r with |r| <= ln 2 / 2, n found by rounding with the 1.5 * 2^23 shift
// (which leaves n in the low bits of the sum), e^r by a polynomial of degree 6, and 2^n
// added into the exponent bits. Below the limit those steps give meaningless bits (or
// NaN), which the final mask replaces by zero, so x needs no clamping first; the bits are
// added as unsigned lanes, where such a lane may wrap without harm.
template <class V>
KORVANE_INLINE V exp_nonpositive(V x) {
  using U = uint_of<V>;
  const U underflow = (U)(x < -87.33654f);
  const V shift = splat<V>(12582912.0f);
  const V shifted = x * 1.44269504088896341f + shift;
  const V n = shifted - shift;
  V r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  V p = splat<V>(1.3814618702e-3f);
  p = p * r + 8.3687103202e-3f;
  p = p * r + 4.1668387291e-2f;
  p = p * r + 1.6666520685e-1f;
  p = p * r + 4.9999993452e-1f;
  p = p * (r * r) + r + 1.0f;
  return (V)(((U)p + ((U)shifted << 23)) & ~underflow);
}

// e^(x - m) for a row whose maximum is m. When m is infinite, x - m is NaN where x is
// that infinity too; it is taken as the lowest exponent kept, so that the row's largest
// values still share the whole weight (and a row of minus infinities comes out even).
template <class V, bool kInfiniteMax>
KORVANE_INLINE V exp_from_max(V x, V m) {
  x -= m;
  if constexpr (kInfiniteMax) x = x == x ? x : splat<V>(-87.33654f);
  return exp_nonpositive(x);
}

template <class V, bool kInfiniteMax>
KORVANE_INLINE float exp_row_from(float* row, size_t cols, V m) {
  constexpr size_t L = lanes<V>;
  // Four vectors at a time: their exponentials are independent chains that the core
  // overlaps.
  V sums = {};
  size_t c = 0;
  for (; c + 4 * L <= cols; c += 4 * L) {
    const V e0 = exp_from_max<V, kInfiniteMax>(load<V>(row + c), m);
    const V e1 = exp_from_max<V, kInfiniteMax>(load<V>(row + c + L), m);
    const V e2 = exp_from_max<V, kInfiniteMax>(load<V>(row + c + 2 * L), m);
    const V e3 = exp_from_max<V, kInfiniteMax>(load<V>(row + c + 3 * L), m);
    store(row + c, e0);
    store(row + c + L, e1);
    store(row + c + 2 * L, e2);
    store(row + c + 3 * L, e3);
    sums += (e0 + e1) + (e2 + e3);
  }
  for (; c + L <= cols; c += L) {
    const V e = exp_from_max<V, kInfiniteMax>(load<V>(row + c), m);
    sums += e;
    store(row + c, e);
  }
  const size_t n = cols - c;
  if (n > 0) {
    const V tail = exp_from_max<V, kInfiniteMax>(load_partial<V>(row + c, n, 0.0f), m);
    for (size_t i = 0; i < n; ++i) sums[i] += tail[i];
    store_partial(row + c, tail, n);
  }
  return horizontal_sum(sums);
}

// row[0..cols) (cols > 0) replaced by e^(row[c] - max of the row); returns their sum.
template <class V>
KORVANE_INLINE float exp_row(float* row, size_t cols) {
  constexpr size_t L = lanes<V>;
  V top = splat<V>(row[0]);
  size_t c = 0;
  for (; c + L <= cols; c += L) top = vmax(top, load<V>(row + c));
  if (c < cols) top = vmax(top, load_partial<V>(row + c, cols - c, row[0]));
  const float max = horizontal_max(top);
  const bool infinite = max - max != 0.0f;  // also NaN
  return infinite ? exp_row_from<V, true>(row, cols, splat<V>(max)) : exp_row_from<V, false>(row, cols, splat<V>(max));
}

// row[0..n) multiplied by s.
template <class V>
KORVANE_INLINE void scale_row(float* row, size_t n, float s) {
  constexpr size_t L = lanes<V>;
  const V f = splat<V>(s);
  size_t c = 0;
  for (; c + L <= n; c += L) store(row + c, load<V>(row + c) * f);
  if (c < n) store_partial(row + c, load_partial<V>(row + c, n - c, 0.0f) * f, n - c);
}

// row[0..cols) replaced by its softmax (cols > 0).
template <class V>
KORVANE_INLINE void softmax_row(float* row, size_t cols) {
  scale_row<V>(row, cols, 1.0f / exp_row<V>(row, cols));
}

}  // namespace korvane::bert::simd
