// Search expansion: the hits of a search that are still live, and the nodes within a few
// hops of them over the edges, walked with recursive SQL as the neighbours read does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/read/read_records.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

struct ExpandedNode {
  NodeRecord node;
  uint32_t hop_count = 0;  // the smallest number of hops at which the node was reached
  friend bool operator==(const ExpandedNode&, const ExpandedNode&) = default;
};

struct SearchExpandResult {
  std::vector<SearchHit> search_hits;
  std::vector<ExpandedNode> expanded;  // ordered by logical id
  std::vector<std::string> all_logical_ids;
  friend bool operator==(const SearchExpandResult&, const SearchExpandResult&) = default;
};

// Reader side of a search expansion: keeps the hits still live, walks up to `depth`
// hops in both directions from each live node hit.
sql::SqlResult<SearchExpandResult> read_search_expand(sql::Connection& connection,
                                                      const std::vector<SearchHit>& hits, uint32_t depth);

}  // namespace korvane
