// The platform encoder on a real sentence model (all-MiniLM-L6-v2: mean pooling, unit
// length, 384 dimensions) behind the Embedder interface, for tests and benchmarks that
// exercise the projection runtime on real weights and real latencies.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedder-api/embedder.h"
#include "embedder-api/embedding_threads.h"
#include "platform/bert/bert_encoder.h"
#include "platform/bert/sentence_pooling.h"
#include "platform/tokenizer/tokenizer.h"

namespace korvane::testing {

class MiniLmEmbedder : public Embedder {
 public:
  // Nothing when the model directory cannot be loaded. `threads` bounds each call's
  // compute threads (0: the caller's EmbeddingThreads, else the whole pool).
  static std::shared_ptr<MiniLmEmbedder> load(const std::filesystem::path& dir, size_t threads = 0) {
    // The file's own truncation and padding entries predate fields the tokenizer requires;
    // they are replaced by the settings below.
    std::ifstream in(dir / "tokenizer.json");
    nlohmann::json description = nlohmann::json::parse(in, nullptr, false);
    if (description.is_discarded()) return nullptr;
    description["truncation"] = nullptr;
    description["padding"] = nullptr;
    auto tokenizer = tokenizer::Tokenizer::from_json(description.dump());
    if (!tokenizer) return nullptr;
    tokenizer::Truncation truncation;
    truncation.max_length = 256;
    auto truncated = tokenizer->with_truncation(truncation);
    if (!truncated) return nullptr;
    auto encoder = bert::BertEncoder::load_directory(dir);
    if (!encoder) return nullptr;
    return std::shared_ptr<MiniLmEmbedder>(
        new MiniLmEmbedder(truncated->with_padding(std::nullopt), std::move(*encoder), threads));
  }

  EmbedderIdentity identity() const override { return EmbedderIdentity("all-MiniLM-L6-v2", "local", 384); }

  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    auto vectors = embed_batch({text});
    if (!vectors) return std::unexpected(vectors.error());
    return std::move((*vectors)[0]);
  }

  std::expected<std::vector<Vector>, EmbedderError> embed_batch(
      const std::vector<std::string_view>& texts) const override {
    std::vector<std::string> owned(texts.begin(), texts.end());
    auto encodings = tokenizer_.encode_batch(std::span<const std::string>(owned));
    if (!encodings) return std::unexpected(EmbedderError::failed(encodings.error()));
    size_t length = 1;
    for (const auto& e : *encodings) length = std::max(length, e.ids.size());
    const size_t n = texts.size();
    std::vector<uint32_t> ids(n * length), types(n * length), mask(n * length);
    for (size_t i = 0; i < n; ++i) {
      const auto& e = (*encodings)[i];
      for (size_t t = 0; t < e.ids.size(); ++t) {
        ids[i * length + t] = static_cast<uint32_t>(e.ids[t]);
        types[i * length + t] = static_cast<uint32_t>(e.type_ids[t]);
        mask[i * length + t] = static_cast<uint32_t>(e.attention_mask[t]);
      }
    }
    bert::EncoderInput input{n, length, ids, types, mask};
    bert::RunOptions options;
    options.max_threads = threads_ != 0 ? threads_ : EmbeddingThreads::current();
    auto states = encoder_.last_hidden_state(input, options);
    if (!states) return std::unexpected(EmbedderError::failed(states.error().message));
    auto pooled = bert::mean_pooling(*states, mask);
    if (!pooled) return std::unexpected(EmbedderError::failed("pooling"));
    bert::l2_normalize_rows(*pooled);
    std::vector<Vector> out;
    for (size_t r = 0; r < pooled->rows; ++r) {
      auto row = pooled->row(r);
      out.emplace_back(row.begin(), row.end());
    }
    return out;
  }

  // The number of tokens the model sees for `text`.
  size_t token_count(std::string_view text) const {
    auto e = tokenizer_.encode(text);
    return e ? e->ids.size() : 0;
  }

 private:
  MiniLmEmbedder(tokenizer::Tokenizer tokenizer, bert::BertEncoder encoder, size_t threads)
      : tokenizer_(std::move(tokenizer)), encoder_(std::move(encoder)), threads_(threads) {}

  tokenizer::Tokenizer tokenizer_;
  bert::BertEncoder encoder_;
  size_t threads_;
};

}  // namespace korvane::testing
