// The weights of a BERT encoder, read from a safetensors file and checked against the
// configuration: every tensor the configuration implies must be present (by any of
// the accepted spellings, see safetensors_file.h), have exactly the implied shape, be
// stored as F32, F16 or BF16, and hold only finite values; otherwise the error names
// the tensor. Tensors the model does not use (a pooler it was not asked for, buffers
// such as position ids) are ignored.
//
// The weights are copied into aligned 32-bit float arrays laid out for the forward
// pass: linear layers packed into panels of output columns (see weight_product.h), the
// query, key and value projections of a layer fused into one layer of 3H outputs, with
// the query part and its bias already divided by sqrt(head size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bert/bert_config.h"
#include "platform/bert/bert_error.h"
#include "platform/bert/float_buffer.h"
#include "platform/bert/weight_product.h"
#include "platform/safetensors/safetensors_file.h"

namespace korvane::bert {

// The layers on top of the encoder that a model needs.
enum class BertHeads : uint8_t {
  None,                // sentence embedders: the last hidden states only
  Pooler,              // "pooler.dense": first token, dense, tanh
  PoolerAndClassifier  // cross-encoders: the pooler and "classifier" with num_labels outputs
};

struct LinearWeights {
  PackedWeights weight;  // the stored [out, in] matrix
  FloatBuffer bias;      // [out]

  size_t in() const { return weight.in(); }
  size_t out() const { return weight.out(); }
};

struct NormWeights {
  FloatBuffer gamma;
  FloatBuffer beta;
};

struct EncoderLayerWeights {
  LinearWeights qkv;  // [H, 3H]: scaled query, key, value
  LinearWeights attention_output;
  NormWeights attention_norm;
  LinearWeights intermediate;
  LinearWeights output;
  NormWeights output_norm;
};

struct BertWeights {
  FloatBuffer word_embeddings;        // [vocab, H]
  FloatBuffer position_embeddings;    // [max positions, H]
  FloatBuffer token_type_embeddings;  // [type vocab, H]
  NormWeights embedding_norm;
  std::vector<EncoderLayerWeights> layers;
  std::optional<LinearWeights> pooler;
  std::optional<LinearWeights> classifier;
};

Result<BertWeights> load_bert_weights(const safetensors::SafetensorsFile& file, const BertConfig& config,
                                      BertHeads heads);

}  // namespace korvane::bert
