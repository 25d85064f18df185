#include "platform/bert/weight_product.h"

#include <algorithm>

#include "platform/bert/simd_vector.h"
#include "platform/bert/vector_kernels.h"

namespace korvane::bert {

PackedWeights::PackedWeights(const float* weight, size_t out, size_t in)
    : in_(in), out_(out), values_(panels() * in * kPanelWidth) {
  for (size_t p = 0; p < panels(); ++p) {
    float* panel = values_.data() + p * in * kPanelWidth;
    for (size_t k = 0; k < in; ++k) {
      for (size_t j = 0; j < kPanelWidth; ++j) {
        const size_t column = p * kPanelWidth + j;
        panel[k * kPanelWidth + j] = column < out ? weight[column * in + k] : 0.0f;
      }
    }
  }
}

namespace {

using namespace simd;
static_assert(kPanelWidth == kLanes, "a panel is one vector wide");

// x in every lane (a shuffle of lane 0, so no arithmetic is spent on it).
KORVANE_INLINE vf broadcast(float x) { return __builtin_shuffle(vf{x}, vi{}); }

// MR rows by NV adjacent panels starting at `b`; the last panel has `last_width` valid columns.
template <size_t MR, size_t NV>
KORVANE_INLINE void tile(size_t depth, const float* a, size_t lda, const float* b, size_t panel_stride, float* c,
                         size_t ldc, bool accumulate, size_t last_width) {
  vf acc[MR][NV] = {};
  for (size_t k = 0; k < depth; ++k) {
    vf w[NV];
#pragma GCC unroll 4
    for (size_t v = 0; v < NV; ++v) w[v] = load(b + v * panel_stride + k * kLanes);
#pragma GCC unroll 16
    for (size_t r = 0; r < MR; ++r) {
      const vf x = broadcast(a[r * lda + k]);
#pragma GCC unroll 4
      for (size_t v = 0; v < NV; ++v) acc[r][v] += x * w[v];
    }
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (size_t v = 0; v < NV; ++v) {
      float* out = c + r * ldc + v * kLanes;
      if (v + 1 == NV && last_width < kLanes) {
        store_partial(out, accumulate ? load_partial(out, last_width, 0.0f) + acc[r][v] : acc[r][v], last_width);
      } else {
        store(out, accumulate ? load(out) + acc[r][v] : acc[r][v]);
      }
    }
  }
}

// Every row of A over NV panels starting at panel p, MR rows at a time.
template <size_t MR, size_t NV>
KORVANE_INLINE void over_rows(size_t rows, const float* a, size_t lda, const PackedWeights& w, size_t p, float* c,
                              size_t ldc, bool accumulate) {
  const size_t depth = w.in(), stride = depth * kLanes;
  const size_t last_width = std::min(kLanes, w.out() - (p + NV - 1) * kLanes);
  const float* b = w.panel(p);
  c += p * kLanes;
  size_t r = 0;
  for (; r + MR <= rows; r += MR) {
    tile<MR, NV>(depth, a + r * lda, lda, b, stride, c + r * ldc, ldc, accumulate, last_width);
  }
  for (; r < rows; ++r) tile<1, NV>(depth, a + r * lda, lda, b, stride, c + r * ldc, ldc, accumulate, last_width);
}

// Panels [p, last) in groups of NV, the rest in smaller groups.
template <size_t MR, size_t NV>
KORVANE_INLINE void over_panels(size_t rows, const float* a, size_t lda, const PackedWeights& w, size_t p, size_t last,
                                float* c, size_t ldc, bool accumulate) {
  for (; p + NV <= last; p += NV) over_rows<MR, NV>(rows, a, lda, w, p, c, ldc, accumulate);
  if constexpr (NV > 1) {
    if (p < last) over_panels<MR, NV - 1>(rows, a, lda, w, p, last, c, ldc, accumulate);
  }
}

using ProductFn = void (*)(size_t, const float*, size_t, const PackedWeights&, size_t, size_t, float*, size_t, bool);

// Register blocks per instruction set: 8 rows by 3 panels in 24 of the 32 AVX-512
// registers, 4 rows by 1 panel in 8 of the 16 AVX2 registers, 2 by 1 in 8 SSE registers.
#define KORVANE_PRODUCT(name, target, mr, nv)                                                                \
  target void name(size_t rows, const float* a, size_t lda, const PackedWeights& w, size_t first, size_t last, \
                   float* c, size_t ldc, bool accumulate) {                                                   \
    over_panels<mr, nv>(rows, a, lda, w, first, last, c, ldc, accumulate);                                    \
  }

KORVANE_PRODUCT(product_baseline, , 2, 1)
#if defined(KORVANE_X86) && defined(__GNUC__)
KORVANE_PRODUCT(product_avx2, __attribute__((target("arch=x86-64-v3"))), 4, 1)
KORVANE_PRODUCT(product_avx512, __attribute__((target("arch=x86-64-v4"))), 8, 3)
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

void weight_product(size_t rows, const float* a, size_t lda, const PackedWeights& w, size_t first_panel,
                    size_t last_panel, float* c, size_t ldc, bool accumulate) {
  last_panel = std::min(last_panel, w.panels());
  if (rows == 0 || first_panel >= last_panel) return;
  product_for(active_kernel_set())(rows, a, lda, w, first_panel, last_panel, c, ldc, accumulate);
}

}  // namespace korvane::bert
