// The rerank step of a search: the head of the fused list rescored by the cross-encoder
// and blended with its normalised fused score (engine/search/cross_encoder_rerank.h). With depth 0
// the list is unchanged; when no cross-encoder is available reranking is the identity, and
// so it is when `interruption` (the request given up) cuts the cross-encoder's load short.
// A first load reads its settings from `environment`.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "embedder/device_types.h"
#include "engine/search/search_hit.h"
#include "platform/process/environment.h"
#include "platform/time/interruption.h"

namespace korvane {

std::expected<std::vector<SearchHit>, RerankerDevicePolicyError> try_rerank_fused(
    std::string_view query, std::vector<SearchHit> hits, uint64_t rerank_depth, uint64_t pool_n, double alpha,
    const process::Environment& environment, const time::Interruption& interruption = time::Interruption::none());

}  // namespace korvane
