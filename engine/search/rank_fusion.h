// Rank fusion: weighted reciprocal-rank fusion of up to three hit lists, merging hits by
// exact body bytes, and the two optional score reweights of the fused list (recency and
// importance) with the lookup that feeds the second one and the search explanation.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr double kFusionRankConstant = 30.0;
inline constexpr double kFirstArmWeight = 1.0;   // the vector arm, or the first fused list
inline constexpr double kSecondArmWeight = 3.0;  // the lexical arm
inline constexpr double kThirdArmWeight = 1.0;   // the graph arm

// The element at 0-based index i of a list adds weight / (i + 1 + 30) to the entry of its
// body, once per list: a body takes each list's best position for it, and its copies
// further down the same list still take their positions (the elements after them count
// from there) but add nothing, so a body stored many times does not outrank a better
// match on the number of its copies. An entry keeps the hit of its body's first
// occurrence. Sorted by fused score descending, then entries made while reading the first
// list, then creation order; each hit's score becomes its fused score.
std::vector<SearchHit> fuse_three_arms(std::vector<SearchHit> first, std::vector<SearchHit> second,
                                       std::vector<SearchHit> third);

// Adds up to 0.002 by write cursor (newest most) and re-sorts; unchanged when disabled,
// with fewer than two hits or when every cursor is equal.
std::vector<SearchHit> apply_recency_reweight(std::vector<SearchHit> hits, bool enabled);

using CursorScores = std::unordered_map<uint64_t, double>;

// Multiplies each score by the importance and confidence known for its write cursor
// (1.0 when unknown) and re-sorts; unchanged when disabled, empty, or when neither map
// knows any hit.
std::vector<SearchHit> apply_importance_reweight(std::vector<SearchHit> hits, const CursorScores& importance,
                                                 const CursorScores& confidence, bool enabled);

// Node importance and current-edge confidence of the hits' write cursors. Never fails: a
// lookup that fails leaves its entry (or, when it cannot be prepared, its map) out.
std::pair<CursorScores, CursorScores> build_importance_confidence_maps(sql::Connection& connection,
                                                                       const std::vector<SearchHit>& hits);

}  // namespace korvane
