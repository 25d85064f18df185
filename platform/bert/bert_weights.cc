/*
 * Loads every tensor a BERT configuration implies from a safetensors file into the forward-pass
 * layout, stopping at the first tensor that is missing, misshapen, unreadable or not finite.
 * WeightReader does the per-tensor work: check looks a name up and compares its shape, read_into
 * fills caller-owned memory and rejects non-finite values, and read, linear and norm combine the
 * two for tensors that get buffers of their own. fused_qkv and layer_weights build one encoder
 * layer from the names under its prefix. load_bert_weights walks the embeddings, then the
 * configured layers, then the requested heads, so the error returned is the first failure in that
 * order.
 */
#include "platform/bert/bert_weights.h"

#include <cmath>
#include <string>

namespace korvane::bert {

namespace {

using Kind = BertError::Kind;
using safetensors::SafetensorsFile;
using safetensors::TensorInfo;

class WeightReader {
 public:
  // Keeps a reference: the file must outlive the reader, which lives only inside
  // load_bert_weights.
  WeightReader(const SafetensorsFile& file) : file_(file) {}

  // The tensor `name`, checked to have exactly `shape`.
  Result<const TensorInfo*> check(const std::string& name, const std::vector<uint64_t>& shape) const {
    const TensorInfo* info = file_.lookup(name);
    if (info == nullptr) return error("tensor \"" + name + "\" is missing");
    // The whole shape vector is compared, so a tensor with the right element count but another
    // rank or order of dimensions, such as [in, out] where [out, in] is needed, is rejected.
    if (info->shape != shape) {
      return error("tensor \"" + info->name + "\" has shape " + safetensors::format_shape(info->shape) +
                   ", the configuration needs " + safetensors::format_shape(shape));
    }
    return info;
  }

  // Reads a checked tensor into dest, which holds its element count.
  Result<void> read_into(const TensorInfo& info, float* dest) const {
    size_t count = info.element_count;
    auto status = file_.read_f32_into(info, std::span<float>(dest, count));
    // Errors from the file keep the file's own message, without the path prefix that error() adds.
    if (!status) return bert_error(Kind::Weights, status.error().message);
    // Checked after the read, so a rejected tensor has already been written into dest; callers
    // discard the buffer on failure.
    for (size_t i = 0; i < count; ++i) {
      if (!std::isfinite(dest[i])) return error("tensor \"" + info.name + "\" holds a value that is not finite");
    }
    return {};
  }

  // Checks and reads a tensor into a buffer of its own; nothing is allocated for a
  // tensor whose shape disagrees with the configuration.
  Result<FloatBuffer> read(const std::string& name, const std::vector<uint64_t>& shape) const {
    auto info = check(name, shape);
    if (!info) return std::unexpected(std::move(info.error()));
    FloatBuffer buffer((*info)->element_count);
    auto status = read_into(**info, buffer.data());
    if (!status) return std::unexpected(std::move(status.error()));
    return buffer;
  }

  Result<LinearWeights> linear(const std::string& prefix, size_t in, size_t out) const {
    auto weight = read(prefix + ".weight", {out, in});
    if (!weight) return std::unexpected(std::move(weight.error()));
    auto bias = read(prefix + ".bias", {out});
    if (!bias) return std::unexpected(std::move(bias.error()));
    // weight is a local buffer that ends with this call; the packed form is built from it here,
    // with out rows of in.
    return LinearWeights{PackedWeights(weight->data(), out, in), std::move(*bias)};
  }

  Result<NormWeights> norm(const std::string& prefix, size_t size) const {
    auto gamma = read(prefix + ".weight", {size});
    if (!gamma) return std::unexpected(std::move(gamma.error()));
    auto beta = read(prefix + ".bias", {size});
    if (!beta) return std::unexpected(std::move(beta.error()));
    return NormWeights{std::move(*gamma), std::move(*beta)};
  }

  // Prefixes the file's path, so the messages built here name the file as well as the tensor.
  std::unexpected<BertError> error(std::string message) const {
    return bert_error(Kind::Weights, file_.path().string() + ": " + std::move(message));
  }

 private:
  const SafetensorsFile& file_;
};

// Reads the query, key and value projections into one fused [3H, H] matrix; the query
// part is divided by sqrt(head size) so attention scores need no scaling.
Result<LinearWeights> fused_qkv(const WeightReader& reader, const std::string& prefix, const BertConfig& config) {
  const size_t h = config.hidden_size;
  const char* parts[] = {"query", "key", "value"};
  const TensorInfo* weights[3];
  const TensorInfo* biases[3];
  // All six tensors are checked before the 3H x H buffer is allocated, so a missing or misshapen
  // one costs no allocation.
  for (size_t p = 0; p < 3; ++p) {
    auto weight = reader.check(prefix + parts[p] + ".weight", {h, h});
    if (!weight) return std::unexpected(weight.error());
    auto bias = reader.check(prefix + parts[p] + ".bias", {h});
    if (!bias) return std::unexpected(bias.error());
    weights[p] = *weight;
    biases[p] = *bias;
  }
  LinearWeights lin;
  FloatBuffer weight(3 * h * h);
  lin.bias = FloatBuffer(3 * h);
  // Rows are laid out query, key, value: part p starts at row p*h of the weight and at element p*h
  // of the bias; with h = 768 the key weight begins at float 589824.
  for (size_t p = 0; p < 3; ++p) {
    if (auto s = reader.read_into(*weights[p], weight.data() + p * h * h); !s) return std::unexpected(s.error());
    if (auto s = reader.read_into(*biases[p], lin.bias.data() + p * h); !s) return std::unexpected(s.error());
  }
  // With a head size of 64 the scale is 0.125; only the first h*h weights and the first h biases,
  // the query rows, are scaled, and key and value stay as stored.
  const float scale = 1.0f / std::sqrt(static_cast<float>(config.head_size()));
  for (size_t i = 0; i < h * h; ++i) weight.data()[i] *= scale;
  for (size_t i = 0; i < h; ++i) lin.bias.data()[i] *= scale;
  lin.weight = PackedWeights(weight.data(), 3 * h, h);
  return lin;
}

Result<EncoderLayerWeights> layer_weights(const WeightReader& reader, size_t index, const BertConfig& config) {
  const size_t h = config.hidden_size;
  const size_t inter = config.intermediate_size;
  // Index 3 gives names such as "encoder.layer.3.attention.output.dense.weight".
  const std::string prefix = "encoder.layer." + std::to_string(index) + ".";
  EncoderLayerWeights layer;
  auto qkv = fused_qkv(reader, prefix + "attention.self.", config);
  if (!qkv) return std::unexpected(qkv.error());
  layer.qkv = std::move(*qkv);
  auto attention_output = reader.linear(prefix + "attention.output.dense", h, h);
  if (!attention_output) return std::unexpected(attention_output.error());
  layer.attention_output = std::move(*attention_output);
  auto attention_norm = reader.norm(prefix + "attention.output.LayerNorm", h);
  if (!attention_norm) return std::unexpected(attention_norm.error());
  layer.attention_norm = std::move(*attention_norm);
  auto intermediate = reader.linear(prefix + "intermediate.dense", h, inter);
  if (!intermediate) return std::unexpected(intermediate.error());
  layer.intermediate = std::move(*intermediate);
  auto output = reader.linear(prefix + "output.dense", inter, h);
  if (!output) return std::unexpected(output.error());
  layer.output = std::move(*output);
  auto output_norm = reader.norm(prefix + "output.LayerNorm", h);
  if (!output_norm) return std::unexpected(output_norm.error());
  layer.output_norm = std::move(*output_norm);
  return layer;
}

}  // namespace

Result<BertWeights> load_bert_weights(const SafetensorsFile& file, const BertConfig& config, BertHeads heads) {
  const WeightReader reader(file);
  const size_t h = config.hidden_size;
  BertWeights w;
  auto word = reader.read("embeddings.word_embeddings.weight", {config.vocab_size, h});
  if (!word) return std::unexpected(word.error());
  w.word_embeddings = std::move(*word);
  auto position = reader.read("embeddings.position_embeddings.weight", {config.max_position_embeddings, h});
  if (!position) return std::unexpected(position.error());
  w.position_embeddings = std::move(*position);
  auto token_type = reader.read("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h});
  if (!token_type) return std::unexpected(token_type.error());
  w.token_type_embeddings = std::move(*token_type);
  auto norm = reader.norm("embeddings.LayerNorm", h);
  if (!norm) return std::unexpected(norm.error());
  w.embedding_norm = std::move(*norm);

  w.layers.reserve(config.num_hidden_layers);
  for (size_t i = 0; i < config.num_hidden_layers; ++i) {
    auto layer = layer_weights(reader, i, config);
    if (!layer) return std::unexpected(layer.error());
    w.layers.push_back(std::move(*layer));
  }
  // A checkpoint with more layers than configured is a mismatch, not spare weights.
  std::string next_layer = "encoder.layer." + std::to_string(config.num_hidden_layers) + ".attention.self.query.weight";
  // For 12 configured layers this probes "encoder.layer.12.attention.self.query.weight".
  if (file.lookup(next_layer) != nullptr) {
    return reader.error("holds more encoder layers than the configuration's " +
                        std::to_string(config.num_hidden_layers));
  }

  // Both Pooler and PoolerAndClassifier load the pooler; the classifier, with num_labels outputs
  // of h inputs, is read only for PoolerAndClassifier. With None both optionals stay empty.
  if (heads != BertHeads::None) {
    auto pooler = reader.linear("pooler.dense", h, h);
    if (!pooler) return std::unexpected(pooler.error());
    w.pooler = std::move(*pooler);
  }
  if (heads == BertHeads::PoolerAndClassifier) {
    auto classifier = reader.linear("classifier", h, config.num_labels);
    if (!classifier) return std::unexpected(classifier.error());
    w.classifier = std::move(*classifier);
  }
  return w;
}

}  // namespace korvane::bert
