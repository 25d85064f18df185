// Graph neighbours: walks over the edges between logical ids with recursive SQL, carrying
// the path visited so far so no node is entered twice on a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/read/read_records.h"
#include "engine/store/read_view.h"
#include "platform/sqlite/connection.h"

namespace korvane {

enum class TraversalDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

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

}  // namespace korvane
