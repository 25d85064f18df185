// The stable ids of the rows an erasure removes: the ids search writes into telemetry,
// so the erasure can redact them from the sink.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// Runs the node query, then the edge query, each returning (logical_id, body) with `param`
// bound to ?1; returns every row's stable id text, sorted by bytes, without duplicates.
sql::SqlResult<std::vector<std::string>> collect_erased_stable_ids(sql::Connection& conn, std::string_view param,
                                                                   std::string_view node_query,
                                                                   std::string_view edge_query);

}  // namespace korvane
