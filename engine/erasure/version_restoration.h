// When an erasure removes the current version of a logical id and an older version
// written under another source survives, the newest surviving version becomes current
// again, with the derived rows a write of it would make now: its full-text rows, its
// attribute rows (when active) and the attribute values of its vector row. A superseded
// version keeps its vector (or its place in the embedding queue), so nothing is embedded
// again.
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

}  // namespace korvane
