// The product of a few rows of activations with a block of a linear layer's output
// columns, straight from the transposed weights ([in][out], see bert_weights.h):
//
//   C[r][j] = (accumulate ? C[r][j] : 0) + sum over k of A[r][k] * WT[k][j]
//
// for r < rows, j < cols, k < depth. OpenBLAS copies every weight it touches into its
// packed form on each call, which for a text of a few dozen tokens costs more than the
// arithmetic; here a panel of 32 columns of WT is read in place, row after row of k,
// and stays in cache while every row block of A passes over it. Compiled for AVX-512,
// AVX2 with FMA and the baseline like vector_kernels.h, following its active set.
//
// Every element is one chain of multiply-adds over k in order, started from zero and
// added to C at the end, so its value depends neither on the block it falls in nor on
// the number of rows.
#pragma once

#include <cstddef>

namespace korvane::bert {

void weight_product(size_t rows, size_t cols, size_t depth, const float* a, size_t lda, const float* wt, size_t ldw,
                    float* c, size_t ldc, bool accumulate);

}  // namespace korvane::bert
