/*
 * Assembles a search's explanation from lookup tables built over each arm's list and over the list
 * handed to the rerank step. Ranks and fused scores are keyed by body, while importance and
 * confidence are keyed by write cursor. build_explanation looks up each returned hit in every
 * table it was given, and a null table leaves that field empty.
 */
#include "engine/search/search_explanation_builder.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace korvane {

RankMap build_rank_map(const std::vector<SearchHit>& arm) {
  RankMap ranks;
  // try_emplace keeps the first position of a repeated body. For example, a body at positions 0
  // and 3 maps to 0.
  for (size_t i = 0; i < arm.size(); ++i) ranks.try_emplace(arm[i].body, static_cast<uint32_t>(i));
  return ranks;
}

std::unordered_map<std::string, double> build_score_map(const std::vector<SearchHit>& fused) {
  std::unordered_map<std::string, double> scores;
  // operator[] overwrites, so a repeated body keeps the score of its last occurrence.
  for (const SearchHit& hit : fused) scores[hit.body] = hit.score;
  return scores;
}

namespace {

std::optional<uint32_t> rank_of(const RankMap* ranks, const std::string& body) {
  if (ranks == nullptr) return std::nullopt;
  const auto it = ranks->find(body);
  return it == ranks->end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

std::optional<double> score_of(const CursorScores* scores, uint64_t cursor) {
  if (scores == nullptr) return std::nullopt;
  const auto it = scores->find(cursor);
  return it == scores->end() ? std::nullopt : std::optional<double>(it->second);
}

}  // namespace

Explanation build_explanation(const std::vector<SearchHit>& hits, const ExplanationInputs& inputs) {
  Explanation explanation;
  explanation.trace = inputs.trace;
  explanation.per_hit.reserve(hits.size());
  for (const SearchHit& hit : hits) {
    PerHitExplain entry;
    entry.id = hit.write_cursor;
    entry.arm = hit.branch;
    entry.vector_rank = rank_of(inputs.vector_ranks, hit.body);
    entry.text_rank = rank_of(inputs.text_ranks, hit.body);
    entry.graph_rank = rank_of(inputs.graph_ranks, hit.body);
    // The fused score defaults to the hit's final score and is replaced by its pre-rerank score
    // when its body appears in the fused table; blended always holds the final score.
    entry.fused_score = hit.score;
    if (inputs.fused_scores != nullptr) {
      const auto it = inputs.fused_scores->find(hit.body);
      if (it != inputs.fused_scores->end()) entry.fused_score = it->second;
    }
    entry.ce_score = hit.ce_score;
    entry.blended = hit.score;
    entry.importance = score_of(inputs.importance, hit.write_cursor);
    entry.confidence = score_of(inputs.confidence, hit.write_cursor);
    explanation.per_hit.push_back(entry);
  }
  return explanation;
}

uint64_t count_scalar_values(std::string_view text) {
  uint64_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // When a decode fails, the position is stepped by one here, so each ill-formed byte counts as
    // a single value.
    if (!text::decode_utf8(text, pos)) ++pos;
    ++count;
  }
  return count;
}

}  // namespace korvane
