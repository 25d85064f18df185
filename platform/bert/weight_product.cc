#include "platform/bert/weight_product.h"

#include "platform/bert/simd_vector.h"
#include "platform/bert/vector_kernels.h"

namespace korvane::bert {

namespace {

using namespace simd;

// x in every lane (a shuffle of lane 0, so no arithmetic is spent on it).
KORVANE_INLINE vf broadcast(float x) { return __builtin_shuffle(vf{x}, vi{}); }

// MR rows by NV vectors of columns; kPartial: one vector of `width` (< kLanes) columns.
template <size_t MR, size_t NV, bool kPartial>
KORVANE_INLINE void tile(size_t depth, const float* a, size_t lda, const float* wt, size_t ldw, float* c, size_t ldc,
                         bool accumulate, size_t width) {
  vf acc[MR][NV] = {};
  for (size_t k = 0; k < depth; ++k) {
    vf b[NV];
#pragma GCC unroll 4
    for (size_t v = 0; v < NV; ++v) b[v] = kPartial ? load_partial(wt + k * ldw, width, 0.0f) : load(wt + k * ldw + v * kLanes);
#pragma GCC unroll 16
    for (size_t r = 0; r < MR; ++r) {
      const vf x = broadcast(a[r * lda + k]);
#pragma GCC unroll 4
      for (size_t v = 0; v < NV; ++v) acc[r][v] += x * b[v];
    }
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (size_t v = 0; v < NV; ++v) {
      float* out = c + r * ldc + v * kLanes;
      if constexpr (kPartial) {
        store_partial(out, accumulate ? load_partial(out, width, 0.0f) + acc[r][v] : acc[r][v], width);
      } else {
        store(out, accumulate ? load(out) + acc[r][v] : acc[r][v]);
      }
    }
  }
}

// Every row of A over columns [0, width) of one panel, MR rows at a time.
template <size_t MR, size_t NV, bool kPartial = false>
KORVANE_INLINE void panel(size_t rows, size_t depth, const float* a, size_t lda, const float* wt, size_t ldw, float* c,
                          size_t ldc, bool accumulate, size_t width = kLanes) {
  size_t r = 0;
  for (; r + MR <= rows; r += MR) {
    tile<MR, NV, kPartial>(depth, a + r * lda, lda, wt, ldw, c + r * ldc, ldc, accumulate, width);
  }
  for (; r < rows; ++r) tile<1, NV, kPartial>(depth, a + r * lda, lda, wt, ldw, c + r * ldc, ldc, accumulate, width);
}

template <size_t MR, size_t NV>
KORVANE_INLINE void product_body(size_t rows, size_t cols, size_t depth, const float* a, size_t lda, const float* wt,
                                 size_t ldw, float* c, size_t ldc, bool accumulate) {
  size_t j = 0;
  for (; j + NV * kLanes <= cols; j += NV * kLanes) {
    panel<MR, NV>(rows, depth, a, lda, wt + j, ldw, c + j, ldc, accumulate);
  }
  for (; j + kLanes <= cols; j += kLanes) panel<MR, 1>(rows, depth, a, lda, wt + j, ldw, c + j, ldc, accumulate);
  if (j < cols) panel<MR, 1, true>(rows, depth, a, lda, wt + j, ldw, c + j, ldc, accumulate, cols - j);
}

using ProductFn = void (*)(size_t, size_t, size_t, const float*, size_t, const float*, size_t, float*, size_t, bool);

// Register blocks per instruction set: 8 rows by 32 columns in 16 of the 32 AVX-512
// registers, 4 by 16 in 8 of the 16 AVX2 registers, 2 by 16 in 8 SSE registers.
#define KORVANE_PRODUCT(name, target, mr, nv)                                                                      \
  target void name(size_t rows, size_t cols, size_t depth, const float* a, size_t lda, const float* wt, size_t ldw, \
                   float* c, size_t ldc, bool accumulate) {                                                         \
    product_body<mr, nv>(rows, cols, depth, a, lda, wt, ldw, c, ldc, accumulate);                                   \
  }

KORVANE_PRODUCT(product_baseline, , 2, 1)
#if defined(KORVANE_X86) && defined(__GNUC__)
KORVANE_PRODUCT(product_avx2, __attribute__((target("arch=x86-64-v3"))), 4, 1)
KORVANE_PRODUCT(product_avx512, __attribute__((target("arch=x86-64-v4"))), 8, 2)
#endif

ProductFn product_for(KernelSet set) {
  switch (set) {
#if defined(KORVANE_X86) && defined(__GNUC__)
    case KernelSet::Avx512:
      return &product_avx512;
    case KernelSet::Avx2:
      return &product_avx2;
#endif
    default:
      return &product_baseline;
  }
}

}  // namespace

void weight_product(size_t rows, size_t cols, size_t depth, const float* a, size_t lda, const float* wt, size_t ldw,
                    float* c, size_t ldc, bool accumulate) {
  if (rows == 0 || cols == 0) return;
  product_for(active_kernel_set())(rows, cols, depth, a, lda, wt, ldw, c, ldc, accumulate);
}

}  // namespace korvane::bert
