// What a write batch asks of the vector index before it commits: the enrolment of its
// node kinds, and one projection job per node of an enrolled kind.
#pragma once

#include <vector>

#include "engine/engine_error.h"
#include "engine/projection/projection_runtime.h"
#include "engine/write/write_items.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Enrols the batch's node kinds that are not yet enrolled, when the embedder is usable
// and a vector projection is declared. Runs before the batch's own transaction.
Result<bool> enrol_batch_vector_kinds(sql::Connection& conn, const std::vector<PreparedWrite>& items,
                                      bool embedder_usable);

// One job per node item whose kind is enrolled (cursor 0: cursors come with the commit).
Result<std::vector<ProjectionJob>> collect_projection_jobs(sql::Connection& conn,
                                                           const std::vector<PreparedWrite>& items);

}  // namespace korvane
