// The graph arm: nodes linked by edges to what the query matched. Seeds are the endpoints
// of matching edges, then matching nodes; a breadth-first walk over current edges scores
// each node 1/(depth+1) (x0.3 for kind "unknown"), skipping bodies the fused list already
// holds. With a metadata filter, only nodes that pass it are returned (the walk still goes
// through the others), and the best matching rows that pass it (among the first
// kGraphFilteredSeedScan matching rows, so a selective filter costs a bounded number of
// checks) seed before the best rows of all, so that rows it refuses never take their seed
// places; one read of the ranking serves both. When the fused list was
// made from the heads of the lexical arms, a body that matches the query is taken as held
// too: every lexical row with that body belongs to the whole list. Runs in a read
// snapshot of its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/search/rank_fusion.h"
#include "engine/store/read_view.h"
#include "engine/search/search_filter.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

struct GraphArmOutput {
  std::vector<SearchHit> hits;
  GraphFrontierStats stats;
  CursorScores confidence;  // write cursor of a hit's node -> confidence of the edge that reached it
};

inline constexpr int64_t kGraphSeedRows = 10;
inline constexpr size_t kGraphFilteredSeedScan = 1000;
inline constexpr uint32_t kGraphMaxDepth = 3;
inline constexpr size_t kGraphMaxHits = 50;

sql::SqlResult<GraphArmOutput> bfs_graph_arm_candidates(sql::Connection& connection,
                                                        const std::vector<SearchHit>& fused,
                                                        std::string_view fts_query, const FrozenView& view,
                                                        const SearchFilter* filter, bool fused_is_head);

}  // namespace korvane
