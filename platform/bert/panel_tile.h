// The register-blocked product at the heart of the encoder's matrix kernels
// (weight_product.cc, attention_head.cc): rows of A times a matrix B held in panels of
// kPanelWidth columns,
//
//   C[r][j] = (accumulate ? C[r][j] : 0) + sum over k of A[r][k] * B[k][j]
//
// Panel p of B starts at `values + p * panel_stride` and holds row k of its columns at
// `+ k * row_stride` (kPanelWidth for packed panels, which are one contiguous run of
// memory). A block of MR rows by NV adjacent panels is computed in registers, each
// panel row loaded once for the MR rows and each A value broadcast once for the NV
// panels. Every element is one chain of multiply-adds over k in order, started from C
// (accumulating) or from zero, so its value depends neither on the panels nor on the
// rows it is computed with.
//
// V is the native vector of the instruction set the caller is compiled for
// (simd_vector.h); a panel is kPanelWidth / lanes<V> of them. For kernel files only.
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/bert/simd_vector.h"
#include "platform/bert/weight_product.h"

namespace korvane::bert::simd {

struct Panels {
  const float* values;
  size_t depth;         // rows of B (the inner dimension)
  size_t out;           // columns of B; the last panel's columns past it are never stored
  size_t panel_stride;  // floats from one panel to the next
  size_t row_stride;    // floats from one row of a panel to the next
};

// MR rows by NV panels starting at panel p, over depths [k0, k1) (a points at depth k0);
// the last panel has `last_width` valid columns. The chain of each element starts from
// C when `from_c`, else from zero.
template <class V, size_t MR, size_t NV>
KORVANE_INLINE void panel_tile(const Panels& b, size_t p, size_t k0, size_t k1, const float* a, size_t lda, float* c,
                               size_t ldc, bool from_c, size_t last_width) {
  constexpr size_t L = lanes<V>, S = kPanelWidth / L, W = NV * S;
  const size_t valid = (NV - 1) * kPanelWidth + last_width;
  V acc[MR][W] = {};
  if (from_c) {
#pragma GCC unroll 16
    for (size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 16
      for (size_t j = 0; j < W; ++j) {
        const float* in = c + r * ldc + j * L;
        if (j * L + L <= valid) {
          acc[r][j] = load<V>(in);
        } else if (j * L < valid) {
          acc[r][j] = load_partial<V>(in, valid - j * L, 0.0f);
        }
      }
    }
  }
  const float* bp = b.values + p * b.panel_stride + k0 * b.row_stride;
  for (size_t k = 0; k < k1 - k0; ++k) {
    V w[W];
#pragma GCC unroll 16
    for (size_t v = 0; v < NV; ++v) {
#pragma GCC unroll 16
      for (size_t s = 0; s < S; ++s) w[v * S + s] = load<V>(bp + v * b.panel_stride + k * b.row_stride + s * L);
    }
#pragma GCC unroll 16
    for (size_t r = 0; r < MR; ++r) {
      const V x = broadcast<V>(a[r * lda + k]);
#pragma GCC unroll 16
      for (size_t j = 0; j < W; ++j) acc[r][j] += x * w[j];
    }
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (size_t j = 0; j < W; ++j) {
      float* out = c + r * ldc + j * L;
      if (j * L + L <= valid) {
        store(out, acc[r][j]);
      } else if (j * L < valid) {
        store_partial(out, acc[r][j], valid - j * L);
      }
    }
  }
}

// The last rows < MR of a block, with the largest register block that fits them.
template <class V, size_t M, size_t NV>
KORVANE_INLINE void remainder_rows(size_t rows, const Panels& b, size_t p, size_t k0, size_t k1, const float* a,
                                   size_t lda, float* c, size_t ldc, bool from_c, size_t last_width) {
  if constexpr (M > 0) {
    if (rows == M) return panel_tile<V, M, NV>(b, p, k0, k1, a, lda, c, ldc, from_c, last_width);
    remainder_rows<V, M - 1, NV>(rows, b, p, k0, k1, a, lda, c, ldc, from_c, last_width);
  }
}

// Rows of A by NV panels starting at panel p, depth by depth in blocks of KC, so that
// the block of the panels (NV x kPanelWidth x KC floats) stays in the first-level cache
// while it serves every row; MR rows at a time. `c` points at column 0 of the whole
// output. Storing a partial chain in C and loading it back leaves it unchanged, so the
// values do not depend on KC.
template <class V, size_t MR, size_t NV, size_t KC>
KORVANE_INLINE void panel_block(size_t rows, const float* a, size_t lda, const Panels& b, size_t p, float* c,
                                size_t ldc, bool accumulate) {
  const size_t last_width = std::min(kPanelWidth, b.out - (p + NV - 1) * kPanelWidth);
  c += p * kPanelWidth;
  size_t k0 = 0;
  do {
    const size_t k1 = std::min(b.depth, k0 + KC);
    const bool from_c = accumulate || k0 > 0;
    size_t r = 0;
    for (; r + MR <= rows; r += MR) {
      panel_tile<V, MR, NV>(b, p, k0, k1, a + r * lda + k0, lda, c + r * ldc, ldc, from_c, last_width);
    }
    if (r < rows) {
      remainder_rows<V, MR - 1, NV>(rows - r, b, p, k0, k1, a + r * lda + k0, lda, c + r * ldc, ldc, from_c,
                                    last_width);
    }
    k0 = k1;
  } while (k0 < b.depth);
}

// Panels [p, last) in groups of NV, the rest in smaller groups.
template <class V, size_t MR, size_t NV, size_t KC>
KORVANE_INLINE void panel_groups(size_t rows, const float* a, size_t lda, const Panels& b, size_t p, size_t last,
                                 float* c, size_t ldc, bool accumulate) {
  for (; p + NV <= last; p += NV) panel_block<V, MR, NV, KC>(rows, a, lda, b, p, c, ldc, accumulate);
  if constexpr (NV > 1) {
    if (p < last) panel_groups<V, MR, NV - 1, KC>(rows, a, lda, b, p, last, c, ldc, accumulate);
  }
}

// The register block of each instruction set, and the depth of its panel blocks: 8 rows
// by 3 panels in 24 of the 32 AVX-512 registers (3 x 16 x 128 floats, 24 KB, in the
// first-level cache), 6 rows by 1 panel (2 vectors) in 12 of the 16 AVX2 registers, 2
// rows by 1 panel (4 vectors) in 8 of the 16 SSE registers (16 x 256 floats, 16 KB). The
// AVX2 block reads its single panel 768 deep (48 KB) from the second-level cache, a
// stream the prefetcher keeps ahead of: the products of a model of 384 hidden units then
// run in one depth block (the 1,536-deep output product in two), storing and reloading
// fewer partial sums, which measured 2-3% faster than 256 deep.
template <class V>
struct RegisterBlock;
template <>
struct RegisterBlock<f16> {
  static constexpr size_t rows = 8, panels = 3, depth = 128;
};
template <>
struct RegisterBlock<f8> {
  static constexpr size_t rows = 6, panels = 1, depth = 768;
};
template <>
struct RegisterBlock<f4> {
  static constexpr size_t rows = 2, panels = 1, depth = 256;
};

// Rows per pass over the panels: the rows of A a pass reads (kRowBlock x 256 floats,
// 128 KB) stay in the second-level cache while every panel passes over them.
constexpr size_t kRowBlock = 128;

// C over the columns of panels [first, last) of B; `c` points at column 0 of the whole
// output.
template <class V>
KORVANE_INLINE void panel_product(size_t rows, const float* a, size_t lda, const Panels& b, size_t first, size_t last,
                                  float* c, size_t ldc, bool accumulate) {
  using Block = RegisterBlock<V>;
  // Row blocks of even size, in whole register blocks where possible.
  const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
  const size_t block = ((rows + blocks - 1) / blocks + Block::rows - 1) / Block::rows * Block::rows;
  for (size_t r = 0; r < rows; r += block) {
    panel_groups<V, Block::rows, Block::panels, Block::depth>(std::min(block, rows - r), a + r * lda, lda, b, first,
                                                              last, c + r * ldc, ldc, accumulate);
  }
}

}  // namespace korvane::bert::simd
