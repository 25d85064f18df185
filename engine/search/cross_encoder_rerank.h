// Reranking the head of a fused result list with the cross-encoder: each head hit's
// relevance probability is blended with its min-max normalised fused score and the head is
// re-sorted; the tail keeps its order behind it. Also the same blend over caller passages.
//
// The cross-encoder is loaded once per process, on first use; a load that fails for any
// reason but the device policy makes reranking the identity for the life of the process
// (the reason is kept), a refusal by the device policy makes every reranking fail with
// that refusal. A load its caller interrupts (Ctrl-C, a search given up) decides nothing:
// the next use loads again.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder/device_types.h"
#include "embedder/tiny_bert_reranker.h"
#include "platform/process/environment.h"
#include "platform/time/interruption.h"

namespace korvane {

// What the blend needs of a cross-encoder.
class PairScorer {
 public:
  virtual ~PairScorer() = default;
  virtual std::expected<std::vector<float>, std::string> score_batch(
      std::string_view query, const std::vector<std::string_view>& passages) const = 0;
  virtual std::expected<float, std::string> score(std::string_view query, std::string_view passage) const = 0;
  // The policy the scorer was loaded under: an explicit cuda:N turns a batch failure into
  // an error instead of the per-pair fallback.
  virtual RerankerDevicePolicy policy() const = 0;
};

// The process-wide cross-encoder: loaded, unavailable (any load failure but the policy),
// or failed (refused by the device policy).
struct RerankerCell {
  std::unique_ptr<PairScorer> scorer;                // loaded
  std::optional<RerankerDevicePolicyError> refusal;  // failed
  std::string unavailable_reason;                    // unavailable: why reranking is the identity
};
// Loaded by the first caller while the others wait; settled, it never changes. The load
// reads its settings from the loading caller's `environment`. Each wait (the load's own,
// and the others' for it) asks the caller's `interruption` about every 50 ms, on the
// caller's thread: once it is requested before the cell is settled, nullptr, and the
// cell stays to be loaded by a later call.
const RerankerCell* reranker_cell(const process::Environment& environment,
                                  const time::Interruption& interruption = time::Interruption::none());
// Why reranking is the identity, once the cell is settled unavailable; nothing otherwise.
// Never waits for a load.
std::optional<std::string> reranker_unavailable_reason();

// alpha clamped to [0, 1]; NaN and the infinities give 0.3.
double effective_rerank_alpha(double alpha);

// The logistic of a logit.
inline double rerank_probability(double logit) { return 1.0 / (std::exp(-logit) + 1.0); }

// The head (the first pool_n hits) rescored by `scorer` and re-sorted by blended score;
// `alpha` must already be effective. Hit needs `body`, `score` and `ce_score`.
template <class Hit>
std::expected<std::vector<Hit>, RerankerDevicePolicyError> rerank_head(std::string_view query, std::vector<Hit> hits,
                                                                      uint64_t pool_n, double alpha,
                                                                      const PairScorer& scorer) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(hits.size(), pool_n));
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(hits[i].score)) continue;
    lo = std::min(lo, hits[i].score);
    hi = std::max(hi, hits[i].score);
  }
  const double range = hi - lo;

  std::vector<std::string_view> bodies;
  bodies.reserve(n);
  for (size_t i = 0; i < n; ++i) bodies.emplace_back(hits[i].body);
  std::vector<double> logits(n, 0.0);
  if (auto batch = scorer.score_batch(query, bodies); batch && batch->size() == n) {
    for (size_t i = 0; i < n; ++i) logits[i] = static_cast<double>((*batch)[i]);
  } else if (scorer.policy().kind == DevicePolicy::Kind::Cuda) {
    return std::unexpected(RerankerDevicePolicyError{
        DevicePolicyErrorRecord::cuda_unavailable(scorer.policy().ordinal, DeviceFallbackReason::CudaProbeFailed)});
  } else {
    for (size_t i = 0; i < n; ++i) {
      auto one = scorer.score(query, bodies[i]);
      logits[i] = one ? static_cast<double>(*one) : 0.0;
    }
  }

  std::vector<std::pair<double, Hit>> head;
  head.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double p = rerank_probability(logits[i]);
    const double normalised = range > 0 ? (hits[i].score - lo) / range : 1.0;
    Hit hit = std::move(hits[i]);
    hit.ce_score = p;
    head.emplace_back(normalised * (1.0 - alpha) + p * alpha, std::move(hit));
  }
  // Descending; equal values and NaN keep their fused order.
  std::stable_sort(head.begin(), head.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Hit> out;
  out.reserve(hits.size());
  for (auto& [blended, hit] : head) {
    hit.score = blended;
    out.push_back(std::move(hit));
  }
  for (size_t i = n; i < hits.size(); ++i) out.push_back(std::move(hits[i]));
  return out;
}

// The search path's rerank step: hits unchanged for depth 0, an empty list, an
// unavailable cross-encoder, or a load that `interruption` cut short; the stored refusal
// when the device policy refused it. A first load reads `environment`.
template <class Hit>
std::expected<std::vector<Hit>, RerankerDevicePolicyError> rerank_fused_hits(
    std::string_view query, std::vector<Hit> hits, uint64_t rerank_depth, uint64_t pool_n, double alpha,
    const process::Environment& environment, const time::Interruption& interruption = time::Interruption::none()) {
  if (rerank_depth == 0) return hits;
  const double effective = effective_rerank_alpha(alpha);
  if (hits.empty()) return hits;
  const RerankerCell* cell = reranker_cell(environment, interruption);
  if (cell == nullptr) return hits;
  if (cell->refusal) return std::unexpected(*cell->refusal);
  if (!cell->scorer) return hits;
  return rerank_head(query, std::move(hits), pool_n, effective, *cell->scorer);
}

// A caller's passage and its result row.
struct RerankPassageInput {
  std::string text;
  uint64_t id = 0;
  double score = 0.0;
};
struct RerankRow {
  uint64_t id = 0;
  double score = 0.0;
  std::optional<double> ce_score;
  friend bool operator==(const RerankRow&, const RerankRow&) = default;
};

// The blend over caller passages. Refusals are texts: a non-finite score, or the device
// policy ("reranker device policy: ...", checked from `environment`, the caller's copy,
// on every call with a non-zero depth). A load of the cross-encoder that `interruption`
// cuts short leaves the passages in their order; the caller reports the interruption.
std::expected<std::vector<RerankRow>, std::string> rerank_passages(
    std::string_view query, std::vector<RerankPassageInput> passages, uint64_t rerank_depth, uint64_t pool_n,
    double alpha, const process::Environment& environment,
    const time::Interruption& interruption = time::Interruption::none());

// rerank_passages with a given scorer in place of the process's cross-encoder (nullptr:
// unavailable); the device policy is not read.
std::expected<std::vector<RerankRow>, std::string> rerank_passages_with(const PairScorer* scorer,
                                                                        std::string_view query,
                                                                        std::vector<RerankPassageInput> passages,
                                                                        uint64_t rerank_depth, uint64_t pool_n,
                                                                        double alpha);

}  // namespace korvane
