/*
 * Packs a row-major [out][in] weight matrix into zero-padded panels of kPanelWidth output columns,
 * then multiplies activation rows by a range of those panels using the product compiled for the
 * active kernel set.
 */
#include "platform/bert/weight_product.h"

#include <algorithm>

#include "platform/bert/panel_tile.h"
#include "platform/bert/vector_kernels.h"

namespace korvane::bert {

PackedWeights::PackedWeights(const float* weight, size_t out, size_t in)
    : in_(in), out_(out), values_(panels() * in * kPanelWidth) {
  for (size_t p = 0; p < panels(); ++p) {
    float* panel = values_.data() + p * in * kPanelWidth;
    for (size_t k = 0; k < in; ++k) {
      for (size_t j = 0; j < kPanelWidth; ++j) {
        const size_t column = p * kPanelWidth + j;
        // Column j of panel p is output column p·16 + j, read from that column's source row; with
        // out = 20, panel 1 holds 4 real columns and 12 zero ones.
        panel[k * kPanelWidth + j] = column < out ? weight[column * in + k] : 0.0f;
      }
    }
  }
}

namespace {

using ProductFn = void (*)(size_t, const float*, size_t, const PackedWeights&, size_t, size_t, float*, size_t, bool);

#define KORVANE_PRODUCT(name, target, V)                                                                       \
  target void name(size_t rows, const float* a, size_t lda, const PackedWeights& w, size_t first, size_t last, \
                   float* c, size_t ldc, bool accumulate) {                                                    \
    const simd::Panels panels{w.panel(0), w.in(), w.out(), w.in() * kPanelWidth, kPanelWidth};                 \
    simd::panel_product<V>(rows, a, lda, panels, first, last, c, ldc, accumulate);                             \
  }

KORVANE_PRODUCT(product_baseline, , simd::f4)
#if defined(KORVANE_X86) && defined(__GNUC__)
KORVANE_PRODUCT(product_avx2, __attribute__((target("arch=x86-64-v3"))), simd::f8)
KORVANE_PRODUCT(product_avx512, __attribute__((target("arch=x86-64-v4"))), simd::f16)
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
  // Clamping accepts an oversized end, and the early return covers no rows or an empty panel
  // range.
  last_panel = std::min(last_panel, w.panels());
  if (rows == 0 || first_panel >= last_panel) return;
  // product_for falls back to the baseline for any set not compiled here.
  product_for(active_kernel_set())(rows, a, lda, w, first_panel, last_panel, c, ldc, accumulate);
}

}  // namespace korvane::bert
