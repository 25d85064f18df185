#include "engine/search_rerank.h"

namespace korvane {

std::expected<std::vector<SearchHit>, RerankerDevicePolicyError> try_rerank_fused(std::string_view,
                                                                                   std::vector<SearchHit> hits,
                                                                                   uint64_t, uint64_t, double) {
  // No cross-encoder is built into this engine yet, which reads as "unavailable": the
  // fused order stands and no hit gets a cross-encoder score.
  return hits;
}

}  // namespace korvane
