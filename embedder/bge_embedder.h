// The default sentence embedder: a BERT encoder with 384-wide states read from the three
// verified files of the loader, a tokenizer truncating at 512 tokens, masked-mean pooling
// (first-token pooling on request) and unit length.
//
//   auto embedder = BgeEmbedder::create(environment);      // device policy + pinned files
//   auto vectors = (*embedder)->embed_batch({"a", "b"});
//
// Immutable once shared: embed and embed_batch only read the tokenizer and the weights
// and may run on many threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "embedder-api/embedder.h"
#include "embedder/device_types.h"
#include "embedder/embedder_load_error.h"
#include "embedder/loader.h"
#include "embedder/model_device.h"
#include "platform/process/environment.h"
#include "platform/bert/bert_encoder.h"
#include "platform/tokenizer/tokenizer.h"

namespace korvane {

inline constexpr size_t kBgeMaxTokens = 512;

class BgeEmbedder final : public Embedder {
 public:
  // The embed device policy from KORVANE_EMBED_DEVICE (a refusal is DeviceInit with its
  // message), the pinned files (the loader's error as it is), then the construction; the
  // settings come from `environment`.
  static std::expected<std::shared_ptr<BgeEmbedder>, EmbedderLoadError> create(
      const process::Environment& environment);
  // On the resolution's effective device; a device that cannot be opened is DeviceInit.
  static std::expected<std::shared_ptr<BgeEmbedder>, EmbedderLoadError> from_weights_with_device_resolution(
      loader::LoadedWeights weights, const DeviceResolution& resolution);
  // Reads the configuration (CacheIo), checks the width (DimensionMismatch), loads the
  // tokenizer (TokenizerLoad) and the weights (ModelDeserialize). The events are dropped.
  static std::expected<std::shared_ptr<BgeEmbedder>, EmbedderLoadError> from_weights_on_device(
      loader::LoadedWeights weights, ModelDevice device);

  EmbedderIdentity identity() const override { return identity_; }
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override;
  std::expected<std::vector<Vector>, EmbedderError> embed_batch(
      const std::vector<std::string_view>& texts) const override;

  // First-token pooling instead of the masked mean. Set before the embedder is shared.
  void set_cls_pooling(bool on) { cls_pooling_ = on; }
  bool cls_pooling() const { return cls_pooling_; }
  const ModelDevice& device() const { return device_; }
  const bert::BertEncoder& encoder() const { return encoder_; }

  BgeEmbedder(bert::BertEncoder encoder, tokenizer::Tokenizer tokenizer, ModelDevice device);

 private:
  std::expected<bert::FloatMatrix, std::string> pooled(const std::vector<uint32_t>& ids,
                                                       const std::vector<uint32_t>& mask, size_t batch,
                                                       size_t length) const;

  bert::BertEncoder encoder_;
  tokenizer::Tokenizer tokenizer_;
  ModelDevice device_;
  EmbedderIdentity identity_;
  bool cls_pooling_ = false;
};

// The pooling the default embedder is built with: masked mean unless a test hook points
// the pinned default at a model pooled by its first token.
bool default_embedder_cls_pooling();
void override_default_embedder_cls_pooling_for_tests(std::optional<bool> cls_pooling);

}  // namespace korvane
