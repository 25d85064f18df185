/*
 * Forwards every argument to rerank_fused_hits and returns its answer, so the only error is the
 * device-policy refusal it reports.
 */
#include "engine/search/search_rerank.h"

#include "engine/search/cross_encoder_rerank.h"

namespace korvane {

std::expected<std::vector<SearchHit>, RerankerDevicePolicyError> try_rerank_fused(
    std::string_view query, std::vector<SearchHit> hits, uint64_t rerank_depth, uint64_t pool_n, double alpha,
    const process::Environment& environment, const time::Interruption& interruption) {
  return rerank_fused_hits(query, std::move(hits), rerank_depth, pool_n, alpha, environment, interruption);
}

}  // namespace korvane
