// Builds a search's explanation on the reader thread: one trace of the query and one
// entry per returned hit telling where each arm ranked its body and what the fusion, the
// cross-encoder and the blend gave it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/search/rank_fusion.h"
#include "engine/search/search_hit.h"

namespace korvane {

// Body -> 0-based position of its first occurrence in an arm's list.
using RankMap = std::unordered_map<std::string, uint32_t>;
RankMap build_rank_map(const std::vector<SearchHit>& arm);

// Body -> score in the list handed to the rerank step.
std::unordered_map<std::string, double> build_score_map(const std::vector<SearchHit>& fused);

struct ExplanationInputs {
  const RankMap* vector_ranks = nullptr;
  const RankMap* text_ranks = nullptr;
  const RankMap* graph_ranks = nullptr;
  const std::unordered_map<std::string, double>* fused_scores = nullptr;
  const CursorScores* importance = nullptr;
  const CursorScores* confidence = nullptr;
  QueryTrace trace;
};

Explanation build_explanation(const std::vector<SearchHit>& hits, const ExplanationInputs& inputs);

// Number of Unicode scalar values (each ill-formed byte counts as one).
uint64_t count_scalar_values(std::string_view text);

}  // namespace korvane
