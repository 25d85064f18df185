// The forward pass of the encoder over a packed batch.
//
// Two ways to spread a layer over the compute pool, chosen by the number of rows (the
// unmasked positions of the batch) against the pool's size, never by the threads a call
// gets, so a call's results do not depend on them:
//
// Row mode, when every thread of the pool can have a block of at least 128 rows:
//   1. attention, one task per (sequence, head, block of up to 128 query rows): scores
//      by one product, softmax, context by a second product;
//   2. the row-local rest, one task per block of 128 to 512 packed rows (as many rows as
//      give every thread of the pool a block): attention output
//      projection + bias + residual + LayerNorm, the feed-forward up-projection + bias +
//      exact GELU, the down-projection + bias + residual + LayerNorm, and then the next
//      layer's fused QKV projection (or, after the last layer, the copy to the output).
//   The embeddings (word + position + token type, LayerNorm) and layer 0's projection
//   form one more row phase at the start. The element-wise work runs on the rows while
//   they are still in cache.
//
// Column mode, for fewer rows (one text, a few short ones): attention as above, and
// each linear layer as its own phase split into blocks of 32 output columns (by row
// blocks of at most 512 rows too), several tasks per thread, with bias and GELU applied
// in the task; bias + residual + LayerNorm, which need whole rows, follow as a short row phase.
// So one text of a few hundred tokens keeps every core busy.
//
// Products are single-threaded calls inside the tasks, on the project's own kernels
// (chosen at run time by what the CPU supports): weight_product.h for the linear layers,
// attention_head.h for the scores and context of attention.
//
// All buffers are per call (the packed activations) or per thread (the tiles of one
// task), so one model serves any number of concurrent calls.
#pragma once

#include <cstddef>

#include "platform/bert/bert_config.h"
#include "platform/bert/bert_weights.h"
#include "platform/bert/packed_batch.h"

namespace korvane::bert {

enum class ForwardTarget {
  AllTokens,    // every position: out is [batch][sequence_length][hidden]
  FirstTokens,  // position 0 only: out is [batch][hidden]; the last layer computes just these rows
};

// Runs the encoder; `out` must be zero-filled and sized for the target: positions that
// are masked (or a masked position 0) stay zero. max_threads: 0 for the whole pool.
// Throws std::bad_alloc when memory runs out.
void run_encoder(const BertConfig& config, const BertWeights& weights, const PackedBatch& batch, ForwardTarget target,
                 size_t max_threads, float* out);

}  // namespace korvane::bert
