// When an erasure removes the current version of a logical id and an older version
// written under another source survives, the newest surviving version becomes current
// again, with the derived rows a write of it would make now: its full-text rows, its
// attribute rows (when active) and the attribute values of its vector row. A superseded
// version keeps its vector (or its place in the embedding queue), so nothing is embedded
// again.
//
// Edges supersede by logical id and, for an edge with a body, by endpoints and kind. An
// edge superseded by an erased edge becomes current again unless a surviving later edge
// would have superseded it, with its full-text row written afresh; supersession took its
// vector, so it is queued for embedding again as a write queues it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// Before the source's rows are deleted: for every logical id whose current version
// carries `source_id`, the write cursor of its newest version under another source (ids
// without one are left out).
sql::SqlResult<std::vector<int64_t>> newest_versions_outside_source(sql::Connection& conn,
                                                                    std::string_view source_id);

// After the deletion, in the caller's transaction: makes each of those versions current
// and re-derives its rows.
sql::SqlResult<void> restore_versions(sql::Connection& conn, const std::vector<int64_t>& cursors);

// Before the source's edges are deleted: the cursors of the surviving edges that only an
// edge of `source_id` superseded, and that no surviving later edge would have.
sql::SqlResult<std::vector<int64_t>> edges_superseded_only_by_source(sql::Connection& conn,
                                                                     std::string_view source_id);

// After the deletion, in the caller's transaction: makes those edges current, writes
// their full-text rows and queues those with a body for embedding; true when any was
// queued (the projection runtime is to wake).
sql::SqlResult<bool> restore_edges(sql::Connection& conn, const std::vector<int64_t>& cursors);

}  // namespace korvane
