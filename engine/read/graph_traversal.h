// Graph neighbours and search expansion: walks over the edges between logical ids with
// recursive SQL, carrying the path visited so far so no node is entered twice on a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/read/read_records.h"
#include "engine/store/read_view.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

enum class TraversalDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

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

inline constexpr int kTraversalRowLimit = 2500;
inline constexpr int kTraversalAnswerLimit = 50;

// The neighbours statement for a direction and view (?1 root, ?2 depth, ?3 the view
// instant, ?4 the edge instant).
std::string build_bfs_sql(TraversalDirection direction, const ReadView& view);

// Reader side of a neighbours read: the nodes within `depth` hops of the root, the root
// excluded, at most 50, inside one snapshot.
sql::SqlResult<std::vector<NodeRecord>> read_neighbors(sql::Connection& connection, std::string_view root,
                                                       uint32_t depth, TraversalDirection direction,
                                                       const ReadView& view);

// The query-plan detail texts of the neighbours statement under the default view.
sql::SqlResult<std::vector<std::string>> explain_neighbors(sql::Connection& connection, std::string_view root,
                                                           uint32_t depth, TraversalDirection direction);

// Reader side of a search expansion: keeps the hits still live, walks up to `depth`
// hops in both directions from each live node hit.
sql::SqlResult<SearchExpandResult> read_search_expand(sql::Connection& connection,
                                                      const std::vector<SearchHit>& hits, uint32_t depth);

}  // namespace korvane
