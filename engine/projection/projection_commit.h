// The commit of one worker batch: vector rows, sidecar rows, terminal rows, failure
// records and the projection cursor in one immediate transaction, with mean-centred sign
// bits once a mean is pinned and the pin itself when the running mean is complete.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/projection/projection_runtime.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// All or nothing; on failure the rows stay pending and the shared mean accumulator is
// unchanged.
sql::SqlResult<void> commit_projection_outcomes(sql::Connection& conn, const std::vector<ProjectionOutcome>& outcomes,
                                                ProjectionRuntimeShared& shared, uint64_t worker_index,
                                                bool use_fault_seam = true);

// The JSON payload of a projection_failures record.
std::string projection_failure_payload(int64_t cursor, std::string_view code, std::string_view detail);

}  // namespace korvane
