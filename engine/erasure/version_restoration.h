// When an erasure removes the current version of a logical id and an older version
// written under another source survives, the newest surviving version becomes current
// again, with the derived rows a write of it would make now: its full-text rows, its
// attribute rows (when active) and the attribute values of its vector row. A superseded
// version keeps its vector, so nothing is embedded again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// The logical ids whose current version carries `source_id`, read before it is deleted.
sql::SqlResult<std::vector<std::string>> logical_ids_current_in_source(sql::Connection& conn,
                                                                        std::string_view source_id);

// For each id without a current version, makes its newest stored version current and
// re-derives its rows; an id with a current version, or with no version left, is left
// alone. Runs in the caller's transaction, after the erased rows are deleted; returns
// how many versions became current.
sql::SqlResult<uint64_t> restore_newest_surviving_versions(sql::Connection& conn,
                                                          const std::vector<std::string>& logical_ids);

}  // namespace korvane
