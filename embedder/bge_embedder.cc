/*
 * Loads the default BERT-style embedder from pinned weights and turns texts into unit-length
 * vectors. create resolves a device from the environment and loads the pinned files.
 * from_weights_on_device then reads the config, checks its hidden size, loads a truncating
 * tokenizer and builds the encoder, returning a typed load error at the first failing step. embed
 * and embed_batch tokenize, pad rows to one length and run pooled, which picks first-token or
 * masked mean pooling by a flag fixed at construction.
 */
#include "embedder/bge_embedder.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "embedder-api/embedding_threads.h"
#include "embedder/cuda_device_provider.h"
#include "embedder/device_policy.h"
#include "embedder/device_policy_defaults.h"
#include "platform/bert/sentence_pooling.h"
#include "platform/safetensors/safetensors_file.h"

namespace korvane {

namespace {

using LoadResult = std::expected<std::shared_ptr<BgeEmbedder>, EmbedderLoadError>;

std::unexpected<EmbedderLoadError> load_error(EmbedderLoadError error) { return std::unexpected(std::move(error)); }

std::expected<std::string, EmbedderLoadError> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ifstream does not say why it failed, so errno is used when it is set; otherwise the error
    // falls back to ENOENT.
    const std::error_code code(errno != 0 ? errno : ENOENT, std::generic_category());
    return load_error(EmbedderLoadError::cache_io(path.string(), IoError::from_code(code)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read failure during the copy; an empty file still succeeds and yields empty
  // text.
  if (in.bad()) {
    return load_error(EmbedderLoadError::cache_io(path.string(), IoError::from_code(
                                                                     std::make_error_code(std::errc::io_error))));
  }
  return std::move(text).str();
}

// Encodings longer than kBgeMaxTokens are cut longest-first, dropping tokens from the right end.
tokenizer::Truncation embedder_truncation() {
  return tokenizer::Truncation{kBgeMaxTokens, tokenizer::TruncationStrategy::kLongestFirst, 0,
                               tokenizer::Direction::kRight};
}

std::atomic<int> g_cls_pooling_override{-1};  // -1: none; 0 or 1: the hook's value

}  // namespace

// With no override this returns false, so mean pooling is the default. Each embedder reads the
// value once at construction, so a later override leaves existing embedders unchanged.
bool default_embedder_cls_pooling() { return g_cls_pooling_override.load() == 1; }

void override_default_embedder_cls_pooling_for_tests(std::optional<bool> cls_pooling) {
  g_cls_pooling_override.store(cls_pooling ? (*cls_pooling ? 1 : 0) : -1);
}

BgeEmbedder::BgeEmbedder(bert::BertEncoder encoder, tokenizer::Tokenizer tokenizer, ModelDevice device)
    : encoder_(std::move(encoder)),
      tokenizer_(std::move(tokenizer)),
      device_(device),
      identity_(default_embedder_identity()),
      cls_pooling_(default_embedder_cls_pooling()) {}

LoadResult BgeEmbedder::create(const process::Environment& environment) {
  auto resolution = resolve_embed_device_policy_from_env(environment, kCudaSupportCompiled, BgeCudaProvider{});
  // A device-policy failure is reported as DeviceInit before any weights are loaded.
  if (!resolution) return load_error(EmbedderLoadError::DeviceInit{resolution.error().message()});
  auto weights = loader::load_pinned_default_embedder(environment);
  if (!weights) return load_error(std::move(weights.error()));
  return from_weights_with_device_resolution(std::move(*weights), *resolution);
}

LoadResult BgeEmbedder::from_weights_with_device_resolution(loader::LoadedWeights weights,
                                                            const DeviceResolution& resolution) {
  auto device = open_model_device(resolution.effective_device);
  if (!device) return load_error(EmbedderLoadError::DeviceInit{std::move(device.error())});
  return from_weights_on_device(std::move(weights), *device);
}

LoadResult BgeEmbedder::from_weights_on_device(loader::LoadedWeights weights, ModelDevice device) {
  // Only a CPU device is accepted here; a CUDA device fails as a deserialize error that names its
  // ordinal.
  if (!device.is_cpu()) {
    return load_error(EmbedderLoadError::ModelDeserialize{
        "the encoder library of this build cannot place tensors on cuda:" + std::to_string(*device.cuda_ordinal)});
  }
  auto text = read_text(weights.config_path);
  if (!text) return load_error(std::move(text.error()));
  auto config = bert::parse_bert_config(*text, weights.config_path.string());
  if (!config) {
    return load_error(EmbedderLoadError::cache_io(
        weights.config_path.string(), IoError::custom(std::errc::invalid_argument, config.error().message)));
  }
  // The config's hidden size must equal the default identity's dimension. A larger value is
  // clamped to UINT32_MAX only for the error report.
  if (config->hidden_size != kDefaultEmbedderDimension) {
    return load_error(EmbedderLoadError::DimensionMismatch{
        kDefaultEmbedderDimension, static_cast<uint32_t>(std::min<uint64_t>(config->hidden_size, UINT32_MAX))});
  }
  auto tokenizer = tokenizer::Tokenizer::from_file(weights.tokenizer_path);
  if (!tokenizer) return load_error(EmbedderLoadError::TokenizerLoad{std::move(tokenizer.error())});
  // with_truncation yields a new tokenizer, and that truncating one is the one the embedder keeps.
  auto truncated = tokenizer->with_truncation(embedder_truncation());
  if (!truncated) return load_error(EmbedderLoadError::TokenizerLoad{std::move(truncated.error())});

  auto file = safetensors::SafetensorsFile::open(weights.weights_path);
  if (!file) return load_error(EmbedderLoadError::ModelDeserialize{std::move(file.error().message)});
  auto encoder = bert::BertEncoder::create(std::move(*config), *file, bert::BertHeads::None);
  if (!encoder) return load_error(EmbedderLoadError::ModelDeserialize{std::move(encoder.error().message)});
  return std::make_shared<BgeEmbedder>(std::move(*encoder), std::move(*truncated), device);
}

std::expected<bert::FloatMatrix, std::string> BgeEmbedder::pooled(const std::vector<uint32_t>& ids,
                                                                  const std::vector<uint32_t>& mask, size_t batch,
                                                                  size_t length) const {
  // ids and mask are row-major: batch rows of length entries each. The input field between them is
  // left empty.
  const bert::EncoderInput input{batch, length, ids, {}, mask};
  // The bound set on the calling thread through EmbeddingThreads goes with each forward pass.
  const bert::RunOptions options{EmbeddingThreads::current()};
  bert::FloatMatrix out;
  // CLS pooling takes each row's first-token state. Otherwise, hidden states are averaged over
  // positions where the mask is nonzero, so padding never counts.
  if (cls_pooling_) {
    auto first = encoder_.first_token_state(input, options);
    if (!first) return std::unexpected(std::move(first.error().message));
    out = std::move(*first);
  } else {
    auto states = encoder_.last_hidden_state(input, options);
    if (!states) return std::unexpected(std::move(states.error().message));
    auto mean = bert::mean_pooling(*states, mask);
    if (!mean) return std::unexpected(std::move(mean.error().message));
    out = std::move(*mean);
  }
  // With every row at unit length, a dot product between two vectors equals their cosine
  // similarity.
  bert::l2_normalize_rows(out);
  return out;
}

namespace {

// The ids and mask of one encoding as the encoder takes them.
void append_row(const tokenizer::Encoding& e, size_t length, std::vector<uint32_t>& ids,
                std::vector<uint32_t>& mask) {
  // Positions past the encoding's own ids get id 0 and mask 0. For example, length 5 with 3 ids
  // gives ids a,b,c,0,0 and mask 1,1,1,0,0 when the encoding's mask is all ones.
  for (size_t i = 0; i < length; ++i) {
    const bool present = i < e.ids.size();
    ids.push_back(present ? static_cast<uint32_t>(e.ids[i]) : 0u);
    mask.push_back(present ? static_cast<uint32_t>(e.attention_mask[i]) : 0u);
  }
}

}  // namespace

std::expected<Vector, EmbedderError> BgeEmbedder::embed(std::string_view text) const {
  auto encoding = tokenizer_.encode(text);
  if (!encoding) return std::unexpected(EmbedderError::failed("tokenize: " + encoding.error()));
  std::vector<uint32_t> ids, mask;
  // A single text needs no padding, since its own token count is the row length.
  const size_t length = encoding->ids.size();
  append_row(*encoding, length, ids, mask);
  auto rows = pooled(ids, mask, 1, length);
  if (!rows) return std::unexpected(EmbedderError::failed("forward: " + rows.error()));
  auto row = rows->row(0);
  return Vector(row.begin(), row.end());
}

std::expected<std::vector<Vector>, EmbedderError> BgeEmbedder::embed_batch(
    const std::vector<std::string_view>& texts) const {
  // An empty batch returns no vectors without running the tokenizer or the encoder.
  if (texts.empty()) return std::vector<Vector>{};
  std::vector<tokenizer::Encoding> encodings;
  encodings.reserve(texts.size());
  size_t length = 0;
  for (auto text : texts) {
    auto encoding = tokenizer_.encode(text);
    if (!encoding) return std::unexpected(EmbedderError::failed("tokenize: " + encoding.error()));
    length = std::max(length, encoding->ids.size());
    encodings.push_back(std::move(*encoding));
  }
  // Raising the length to at least 1 keeps the matrix non-empty when every text encodes to zero
  // tokens.
  length = std::max<size_t>(length, 1);
  std::vector<uint32_t> ids, mask;
  ids.reserve(texts.size() * length);
  mask.reserve(texts.size() * length);
  for (const auto& e : encodings) append_row(e, length, ids, mask);
  auto rows = pooled(ids, mask, texts.size(), length);
  if (!rows) return std::unexpected(EmbedderError::failed("batch forward: " + rows.error()));
  std::vector<Vector> out;
  out.reserve(texts.size());
  // Row i of the pooled matrix belongs to texts[i], so the output keeps the input order.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto row = rows->row(i);
    out.emplace_back(row.begin(), row.end());
  }
  return out;
}

}  // namespace korvane
