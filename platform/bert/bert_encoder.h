// A BERT encoder on the CPU: loaded once from "config.json" and "model.safetensors",
// then run by any number of threads at once.
//
//   auto encoder = BertEncoder::load_directory(dir, BertHeads::PoolerAndClassifier);
//   auto logits = encoder->classifier_logits({batch, length, ids, types, mask});
//
// Semantics are those of the usual BERT implementation: position ids are the column
// index, masked positions are excluded as attention keys. Masked positions are not
// computed at all: their rows of the last hidden states are zero, and a sequence gives
// the same states alone or padded within a batch. A sequence whose position 0 is
// masked has a zero first-token state (its pooled output is then tanh of the pooler
// bias). Values agree with a float64 reference to about 1e-5.
//
// Threads and concurrency: the encoder is immutable after loading and its methods are
// const and thread-safe; every call has its own buffers (see encoder_forward.h). Each
// call spreads its work over the process-wide compute pool (compute_pool.h), at most
// RunOptions::max_threads threads including the caller; the products run on the
// calling thread inside each task, so concurrent calls share the cores instead of
// multiplying threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/bert/bert_config.h"
#include "platform/bert/bert_error.h"
#include "platform/bert/bert_weights.h"
#include "platform/bert/packed_batch.h"
#include "platform/safetensors/safetensors_file.h"

namespace korvane::bert {

struct RunOptions {
  size_t max_threads = 0;  // threads for one call, the caller included; 0 for the whole pool
};

// [batch_size][sequence_length][hidden_size], row-major.
struct HiddenStates {
  size_t batch_size = 0;
  size_t sequence_length = 0;
  size_t hidden_size = 0;
  std::vector<float> values;

  std::span<const float> token(size_t sequence, size_t position) const {
    return {values.data() + (sequence * sequence_length + position) * hidden_size, hidden_size};
  }
};

// [rows][cols], row-major.
struct FloatMatrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> values;

  std::span<const float> row(size_t r) const { return {values.data() + r * cols, cols}; }
};

class BertEncoder {
 public:
  // Reads the configuration and weights files; `heads` says which layers on top of the
  // encoder must be present and are loaded.
  static Result<BertEncoder> load(const std::filesystem::path& config_path, const std::filesystem::path& weights_path,
                                  BertHeads heads = BertHeads::None);
  // load() of "config.json" and "model.safetensors" in `directory`.
  static Result<BertEncoder> load_directory(const std::filesystem::path& directory, BertHeads heads = BertHeads::None);
  static Result<BertEncoder> create(BertConfig config, const safetensors::SafetensorsFile& weights, BertHeads heads);

  const BertConfig& config() const { return config_; }
  bool has_pooler() const { return weights_->pooler.has_value(); }
  bool has_classifier() const { return weights_->classifier.has_value(); }

  // The states after the last layer for every position.
  Result<HiddenStates> last_hidden_state(const EncoderInput& input, const RunOptions& options = {}) const;
  // The state of position 0 of each sequence, [batch][hidden]: the same values as
  // last_hidden_state's, with the last layer computed for those rows only.
  Result<FloatMatrix> first_token_state(const EncoderInput& input, const RunOptions& options = {}) const;
  // tanh(pooler(first token state)), [batch][hidden]. Needs the pooler.
  Result<FloatMatrix> pooled_output(const EncoderInput& input, const RunOptions& options = {}) const;
  // classifier(pooled output), [batch][num_labels]. Needs the classifier.
  Result<FloatMatrix> classifier_logits(const EncoderInput& input, const RunOptions& options = {}) const;

 private:
  BertEncoder(BertConfig config, std::unique_ptr<const BertWeights> weights)
      : config_(std::move(config)), weights_(std::move(weights)) {}

  Result<FloatMatrix> first_tokens(const PackedBatch& batch, const RunOptions& options) const;
  Result<FloatMatrix> pool(const PackedBatch& batch, const RunOptions& options) const;

  BertConfig config_;
  std::unique_ptr<const BertWeights> weights_;
};

}  // namespace korvane::bert
