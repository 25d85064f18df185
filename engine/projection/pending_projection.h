// Which rows owe a vector: canonical nodes of enrolled kinds past the projection cursor
// without a terminal row, and current, still valid edges with a body while "edge_fact"
// is enrolled.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sqlite/connection.h"

namespace korvane {

// The FROM and WHERE text of the pending-edge selection, with the validity instant bound
// to parameter `validity_param`.
std::string pending_edge_projection_from_where(int validity_param);

// The dispatcher's statement: (write_cursor, kind, body) ordered by cursor, at most
// `limit` rows; ?1 = projection cursor, ?2 = now in epoch seconds.
std::string pending_projection_rows_sql(uint64_t limit);

// True when some row owes a vector.
sql::SqlResult<bool> connection_has_pending_projection_work(sql::Connection& conn);
// The same check on a fresh background connection.
sql::SqlResult<bool> database_has_pending_projection_work(const std::string& path);

}  // namespace korvane
