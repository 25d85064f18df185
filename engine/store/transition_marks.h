// Which stored node versions carry a lifecycle state set by `transition` rather than the
// state they were written with. A transition is the user's word about a logical id, not
// part of the content of the source that wrote the version: when an erasure removes the
// version that carries it, the state passes to the version that becomes current in its
// place. The marks live in a table of their own, made by a schema step.
#pragma once

#include <cstdint>
#include <span>

#include "platform/sqlite/connection.h"

namespace korvane {

// Marks the version at `cursor`, in the caller's transaction.
sql::SqlResult<void> mark_state_set_by_transition(sql::Connection& conn, int64_t cursor);

// Drops the marks of `cursors` (rows that are gone).
sql::SqlResult<void> forget_transition_marks(sql::Connection& conn, std::span<const int64_t> cursors);

}  // namespace korvane
