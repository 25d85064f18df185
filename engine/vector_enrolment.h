// Which node kinds are vector-indexed, and the source type that partitions the vector
// table for each kind.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// True when the kind has an enrolment row in _korvane_vector_kinds.
sql::SqlResult<bool> kind_is_vector_indexed(sql::Connection& conn, std::string_view kind);

// "email", "article", "paper", "meeting", "note", "todo" map to themselves, "doc" to
// "article", "edge_fact" to itself (exact, case-sensitive); any other kind is a
// StorageError without message.
Result<std::string> resolve_source_type(std::string_view kind);

}  // namespace korvane
