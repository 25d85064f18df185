// The product of rows of activations with a linear layer's weights:
//
//   C[r][j] = (accumulate ? C[r][j] : 0) + sum over k of A[r][k] * W[j][k]
//
// for r < rows and the output columns j of a range of panels. The weights, stored
// [out][in], are packed once (PackedWeights) into panels of kPanelWidth output columns:
// panel p is [in][kPanelWidth], row k holding W[j][k] for the panel's columns j, zero
// past `out`. A panel is then one contiguous run of memory read front to back, which
// the hardware prefetchers follow and which spans as few pages as possible; a block of
// columns of a plain transposed matrix would be a short piece of every row, one page
// apart. That matters most when the weights come from the shared cache or memory, as
// they do for a text of a few dozen tokens (where a BLAS library, which copies every
// weight it touches into its own packed form on each call, spends more on the copy than
// on the arithmetic) and after the process was idle. A few adjacent panels are multiplied
// together, a block of rows at a time, so that each panel loaded serves several rows
// (panel_tile.h). Compiled for AVX-512, AVX2 with FMA and the baseline like
// vector_kernels.h, following its active set.
//
// Every element is one chain of multiply-adds over k in order, started from C when
// accumulating (else from zero), so its value depends neither on the panels nor on the
// rows it is computed with.
#pragma once

#include <cstddef>

#include "platform/bert/float_buffer.h"

namespace korvane::bert {

constexpr size_t kPanelWidth = 16;

class PackedWeights {
 public:
  PackedWeights() = default;
  // Packs a row-major [out][in] matrix.
  PackedWeights(const float* weight, size_t out, size_t in);

  size_t in() const { return in_; }
  size_t out() const { return out_; }
  size_t panels() const { return (out_ + kPanelWidth - 1) / kPanelWidth; }
  const float* panel(size_t p) const { return values_.data() + p * in_ * kPanelWidth; }

 private:
  size_t in_ = 0;
  size_t out_ = 0;
  FloatBuffer values_;
};

// C over the columns of panels [first_panel, last_panel); `c` points at column 0 of row
// 0 of the whole output, rows `ldc` floats apart. A is [rows][w.in()], rows `lda` apart.
void weight_product(size_t rows, const float* a, size_t lda, const PackedWeights& w, size_t first_panel,
                    size_t last_panel, float* c, size_t ldc, bool accumulate);

// Every output column, from dense rows of A ([rows][w.in()]) into dense rows of C
// ([rows][w.out()]).
inline void weight_product(size_t rows, const float* a, const PackedWeights& w, float* c, bool accumulate) {
  weight_product(rows, a, w.in(), w, 0, w.panels(), c, w.out(), accumulate);
}

}  // namespace korvane::bert
