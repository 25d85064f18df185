/*
 * Loads a BERT encoder from configuration and safetensors weights and runs its forward pass to
 * produce hidden states, first-token states, pooled outputs or classifier logits. Each public
 * entry point runs inside `guarded`, which turns memory and thread failures into Resources errors.
 * Each entry point packs the input with pack_batch and then calls run_encoder. Pooled output and
 * logits follow the chain first_tokens, then pool, then apply_linear. The head checks come before
 * any packing, so a missing pooler or classifier fails without doing any work.
 */
#include "platform/bert/bert_encoder.h"

#include <cmath>
#include <exception>
#include <new>
#include <system_error>

#include "platform/bert/encoder_forward.h"
#include "platform/bert/vector_kernels.h"
#include "platform/bert/weight_product.h"

namespace korvane::bert {

namespace {

using Kind = BertError::Kind;

// Runs `body`, turning a failure to obtain memory or threads into an error value.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  // The catch order matters: bad_alloc and system_error must come before the generic
  // std::exception, or they would lose their specific messages. The body must return a Result type
  // for the error to convert.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return bert_error(Kind::Resources, "out of memory");
  } catch (const std::system_error& e) {
    return bert_error(Kind::Resources, std::string("cannot start compute threads: ") + e.what());
  } catch (const std::exception& e) {
    return bert_error(Kind::Resources, e.what());
  }
}

// out[r] = in[r] * W^T + b for a linear layer, rows x lin.out.
FloatMatrix apply_linear(const LinearWeights& lin, const FloatMatrix& in) {
  FlushDenormalsScope flush;
  // For example, 4 pooled rows of 768 passed through a classifier with 3 labels give a 4x3 matrix.
  FloatMatrix out{in.rows, lin.out(), std::vector<float>(in.rows * lin.out())};
  weight_product(in.rows, in.values.data(), lin.weight, out.values.data(), false);
  add_bias_rows(out.values.data(), out.rows, out.cols, out.cols, lin.bias.data());
  return out;
}

}  // namespace

Result<BertEncoder> BertEncoder::load(const std::filesystem::path& config_path,
                                      const std::filesystem::path& weights_path, BertHeads heads) {
  auto config = load_bert_config(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  auto file = safetensors::SafetensorsFile::open(weights_path);
  if (!file) {
    // Io failures keep their kind; every other safetensors failure is reported as a Weights error.
    const Kind kind = file.error().kind == safetensors::SafetensorsError::Kind::Io ? Kind::Io : Kind::Weights;
    return bert_error(kind, std::move(file.error().message));
  }
  return create(std::move(*config), *file, heads);
}

Result<BertEncoder> BertEncoder::load_directory(const std::filesystem::path& directory, BertHeads heads) {
  return load(directory / "config.json", directory / "model.safetensors", heads);
}

Result<BertEncoder> BertEncoder::create(BertConfig config, const safetensors::SafetensorsFile& weights,
                                        BertHeads heads) {
  // Wrapped so that running out of memory while converting the weights returns an error instead of
  // throwing.
  return guarded([&]() -> Result<BertEncoder> {
    auto loaded = load_bert_weights(weights, config, heads);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return BertEncoder(std::move(config), std::make_unique<const BertWeights>(std::move(*loaded)));
  });
}

Result<HiddenStates> BertEncoder::last_hidden_state(const EncoderInput& input, const RunOptions& options) const {
  return guarded([&]() -> Result<HiddenStates> {
    auto batch = pack_batch(input, config_);
    if (!batch) return std::unexpected(std::move(batch.error()));
    HiddenStates out;
    out.batch_size = input.batch_size;
    out.sequence_length = input.sequence_length;
    out.hidden_size = config_.hidden_size;
    // The buffer is zero-filled before the run, so rows that the header describes as not computed
    // (masked positions) remain zero.
    out.values.assign(input.batch_size * input.sequence_length * config_.hidden_size, 0.0f);
    run_encoder(config_, *weights_, *batch, ForwardTarget::AllTokens, options.max_threads, out.values.data());
    return out;
  });
}

// Not guarded itself; every caller wraps it, so an exception inside it still becomes an error
// value.
Result<FloatMatrix> BertEncoder::first_tokens(const PackedBatch& batch, const RunOptions& options) const {
  FloatMatrix out{batch.batch_size, config_.hidden_size, std::vector<float>(batch.batch_size * config_.hidden_size)};
  run_encoder(config_, *weights_, batch, ForwardTarget::FirstTokens, options.max_threads, out.values.data());
  return out;
}

Result<FloatMatrix> BertEncoder::pool(const PackedBatch& batch, const RunOptions& options) const {
  auto first = first_tokens(batch, options);
  // Returning `first` passes its error through unchanged.
  if (!first) return first;
  FloatMatrix pooled = apply_linear(*weights_->pooler, *first);
  for (float& v : pooled.values) v = std::tanh(v);
  return pooled;
}

Result<FloatMatrix> BertEncoder::first_token_state(const EncoderInput& input, const RunOptions& options) const {
  return guarded([&]() -> Result<FloatMatrix> {
    auto batch = pack_batch(input, config_);
    if (!batch) return std::unexpected(std::move(batch.error()));
    return first_tokens(*batch, options);
  });
}

Result<FloatMatrix> BertEncoder::pooled_output(const EncoderInput& input, const RunOptions& options) const {
  // Checked before guarding or packing, so a model loaded without a pooler is refused at once.
  if (!has_pooler()) return bert_error(Kind::Config, "the model was loaded without its pooler");
  return guarded([&]() -> Result<FloatMatrix> {
    auto batch = pack_batch(input, config_);
    if (!batch) return std::unexpected(std::move(batch.error()));
    return pool(*batch, options);
  });
}

Result<FloatMatrix> BertEncoder::classifier_logits(const EncoderInput& input, const RunOptions& options) const {
  if (!has_classifier()) return bert_error(Kind::Config, "the model was loaded without its classifier");
  return guarded([&]() -> Result<FloatMatrix> {
    auto batch = pack_batch(input, config_);
    if (!batch) return std::unexpected(std::move(batch.error()));
    auto pooled = pool(*batch, options);
    if (!pooled) return pooled;
    // The classifier runs on the tanh-pooled rows, giving a batch by num_labels matrix.
    return apply_linear(*weights_->classifier, *pooled);
  });
}

}  // namespace korvane::bert
