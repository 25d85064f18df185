// Attention of one head of one sequence over a block of its query rows, on the
// project's own kernels (panel_tile.h), compiled for AVX-512, AVX2 with FMA and the
// baseline like vector_kernels.h and following its active set:
//
//   context[i] = sum over j < n of softmax_j(q[i] . k[j]) * v[j]
//
// The queries come scaled by 1 / sqrt(head_size); every one of the n keys is attended
// (sequences are packed without padding). q holds `queries` rows, k and v `n` rows, each
// of head_size floats, rows `ld` floats apart (the three thirds of the fused projection);
// context receives `queries` rows of head_size floats, `ldc` apart. The keys and values
// are first copied into panels so that both products read them front to back.
//
// Each score is one chain of multiply-adds over the head's dimensions, and each context
// value one over the keys in order, so the values of a query row do not depend on the
// other rows of its block.
#pragma once

#include <cstddef>

namespace korvane::bert {

// Floats of scratch attend_head needs.
size_t attention_scratch_floats(size_t queries, size_t n, size_t head_size);

void attend_head(size_t queries, size_t n, size_t head_size, const float* q, const float* k, const float* v, size_t ld,
                 float* context, size_t ldc, float* scratch);

}  // namespace korvane::bert
