// The cross-encoder: scores how well a passage answers a query with a BERT encoder of
// 128-wide states, its pooler and a one-output classifier, reading the query and the
// passage as one token pair. Scores are raw logits (the caller squashes them).
//
// Immutable once loaded: score and score_batch may run on many threads at once.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/device_types.h"
#include "embedder/model_device.h"
#include "embedder/reranker_files.h"
#include "embedder/reranker_load_error.h"
#include "platform/process/environment.h"
#include "platform/bert/bert_encoder.h"
#include "platform/tokenizer/tokenizer.h"

namespace korvane {

inline constexpr uint64_t kRerankerHiddenSize = 128;
inline constexpr size_t kRerankerMaxTokens = 512;
inline constexpr size_t kRerankerChunk = 32;
// [CLS] query [SEP] passage [SEP]
inline constexpr size_t kPairSpecialTokens = 3;

class TinyBertReranker {
 public:
  // The reranker device policy from KORVANE_RERANK_DEVICE (before any file is touched),
  // the pinned files in the reranker cache, then the model; the settings come from
  // `environment`. `cancelled` (when given) is asked by the fetch's waits: once true the
  // load ends with Interrupted.
  static std::expected<TinyBertReranker, RerankerLoadError> try_load(const process::Environment& environment,
                                                                     const std::function<bool()>& cancelled = {});
  // The model from files already at hand, on the resolution's device.
  static std::expected<TinyBertReranker, RerankerLoadError> from_files(const reranker_files::RerankerFiles& files,
                                                                       RerankerDeviceResolution resolution);

  // The raw logit of one (query, passage) pair.
  std::expected<float, std::string> score(std::string_view query, std::string_view passage) const;
  // One logit per passage, in order; forward passes over chunks of at most 32 pairs.
  std::expected<std::vector<float>, std::string> score_batch(std::string_view query,
                                                             const std::vector<std::string_view>& passages) const;

  const RerankerDeviceResolution& resolution() const { return resolution_; }

 private:
  TinyBertReranker(bert::BertEncoder encoder, tokenizer::Tokenizer tokenizer, ModelDevice device,
                   RerankerDeviceResolution resolution, uint32_t pad_id)
      : encoder_(std::move(encoder)),
        tokenizer_(std::move(tokenizer)),
        device_(device),
        resolution_(std::move(resolution)),
        pad_id_(pad_id) {}

  // The start of `query` that gives the same pairs as the whole of it: a pair keeps at
  // most kRerankerMaxTokens tokens, the query's from its start, so a long query is
  // tokenized up to its first kRerankerMaxTokens words, once per call instead of whole
  // for every pair.
  std::string_view query_head(std::string_view query) const;
  std::expected<std::vector<float>, std::string> score_chunk(std::string_view query,
                                                             std::span<const std::string_view> passages) const;

  bert::BertEncoder encoder_;
  tokenizer::Tokenizer tokenizer_;
  ModelDevice device_;
  RerankerDeviceResolution resolution_;
  uint32_t pad_id_ = 0;
};

}  // namespace korvane
