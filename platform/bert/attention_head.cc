#include "platform/bert/attention_head.h"

#include <algorithm>

#include "platform/bert/panel_tile.h"
#include "platform/bert/softmax_row.h"
#include "platform/bert/vector_kernels.h"
#include "platform/bert/weight_product.h"

namespace korvane::bert {

namespace {

size_t panels_of(size_t columns) { return (columns + kPanelWidth - 1) / kPanelWidth; }

// The most query rows of any instruction set's blocks (kQueryRows below).
constexpr size_t kMaxQueryRows = 8;

// Keys as panels of kPanelWidth keys: panel p holds, for each dimension d, the d-th
// value of its keys (zero past n); scores are then rows of q times these panels.
void pack_keys(size_t n, size_t head_size, const float* k, size_t ld, float* out) {
  for (size_t p = 0; p < panels_of(n); ++p) {
    float* panel = out + p * head_size * kPanelWidth;
    for (size_t j = 0; j < kPanelWidth; ++j) {
      const size_t key = p * kPanelWidth + j;
      for (size_t d = 0; d < head_size; ++d) panel[d * kPanelWidth + j] = key < n ? k[key * ld + d] : 0.0f;
    }
  }
}

// Values as panels of kPanelWidth dimensions: panel p holds, for each key, its values of
// the panel's dimensions (zero past head_size).
void pack_values(size_t n, size_t head_size, const float* v, size_t ld, float* out) {
  for (size_t p = 0; p < panels_of(head_size); ++p) {
    float* panel = out + p * n * kPanelWidth;
    const size_t first = p * kPanelWidth, width = std::min(kPanelWidth, head_size - first);
    for (size_t t = 0; t < n; ++t) {
      float* row = panel + t * kPanelWidth;
      for (size_t j = 0; j < width; ++j) row[j] = v[t * ld + first + j];
      for (size_t j = width; j < kPanelWidth; ++j) row[j] = 0.0f;
    }
  }
}

// Query rows per block: one register block of rows, so that a block's scores (a few
// rows of n floats) stay in the first-level cache from their product through the
// softmax into the context product.
template <class V>
constexpr size_t kQueryRows = simd::RegisterBlock<V>::rows;
static_assert(kQueryRows<simd::f16> <= kMaxQueryRows && kQueryRows<simd::f8> <= kMaxQueryRows);

template <class V>
KORVANE_INLINE void attend_body(size_t queries, size_t n, size_t head_size, const float* q, const float* k,
                                const float* v, size_t ld, float* context, size_t ldc, float* scratch) {
  const size_t key_panels = panels_of(n), value_panels = panels_of(head_size);
  const size_t score_ld = key_panels * kPanelWidth;
  float* keys = scratch;
  float* values = keys + key_panels * kPanelWidth * head_size;
  float* scores = values + value_panels * kPanelWidth * n;
  pack_keys(n, head_size, k, ld, keys);
  pack_values(n, head_size, v, ld, values);
  const simd::Panels key_view{keys, head_size, n, head_size * kPanelWidth, kPanelWidth};
  const simd::Panels value_view{values, n, head_size, n * kPanelWidth, kPanelWidth};
  for (size_t i = 0; i < queries; i += kQueryRows<V>) {
    const size_t m = std::min(kQueryRows<V>, queries - i);
    simd::panel_product<V>(m, q + i * ld, ld, key_view, 0, key_panels, scores, score_ld, false);
    float sums[kMaxQueryRows];
    for (size_t r = 0; r < m; ++r) sums[r] = simd::exp_row<V>(scores + r * score_ld, n);
    simd::panel_product<V>(m, scores, score_ld, value_view, 0, value_panels, context + i * ldc, ldc, false);
    for (size_t r = 0; r < m; ++r) simd::scale_row<V>(context + (i + r) * ldc, head_size, 1.0f / sums[r]);
  }
}

using AttendFn = void (*)(size_t, size_t, size_t, const float*, const float*, const float*, size_t, float*, size_t,
                          float*);

#define KORVANE_ATTEND(name, target, V)                                                                        \
  target void name(size_t queries, size_t n, size_t head_size, const float* q, const float* k, const float* v, \
                   size_t ld, float* context, size_t ldc, float* scratch) {                                    \
    attend_body<V>(queries, n, head_size, q, k, v, ld, context, ldc, scratch);                                 \
  }

KORVANE_ATTEND(attend_baseline, , simd::f4)
#if defined(KORVANE_X86) && defined(__GNUC__)
KORVANE_ATTEND(attend_avx2, __attribute__((target("arch=x86-64-v3"))), simd::f8)
KORVANE_ATTEND(attend_avx512, __attribute__((target("arch=x86-64-v4"))), simd::f16)
#endif

AttendFn attend_for(KernelSet set) {
  switch (set) {
#if defined(KORVANE_X86) && defined(__GNUC__)
    case KernelSet::Avx512:
      return &attend_avx512;
    case KernelSet::Avx2:
      return &attend_avx2;
#endif
    default:
      return &attend_baseline;
  }
}

}  // namespace

size_t attention_scratch_floats(size_t queries, size_t n, size_t head_size) {
  const size_t key_floats = panels_of(n) * kPanelWidth;
  return key_floats * head_size + panels_of(head_size) * kPanelWidth * n + std::min(queries, kMaxQueryRows) * key_floats;
}

void attend_head(size_t queries, size_t n, size_t head_size, const float* q, const float* k, const float* v, size_t ld,
                 float* context, size_t ldc, float* scratch) {
  if (queries == 0 || n == 0 || head_size == 0) return;
  attend_for(active_kernel_set())(queries, n, head_size, q, k, v, ld, context, ldc, scratch);
}

}  // namespace korvane::bert
