// The stored versions of a logical id none of whose versions is current. A write marks the
// version it replaces superseded with its own write cursor, a positive integer; a version
// marked with anything else (a negative number, zero, text) was marked by another program,
// and the id then reads as if it had no node. An operation that looks for the id's current
// version and finds none tells that damage apart from an id that was never written or was
// purged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// CorruptionError naming the file (at `path`), the table and the row when the id's newest
// stored node version is marked superseded by something other than a positive integer;
// none when the id has no stored version or its newest was superseded by a write. Reads
// the id's versions (canonical_nodes has no index of every version by logical id: a scan,
// on this path only).
sql::SqlResult<std::optional<EngineError>> damaged_supersession(sql::Connection& conn, std::string_view logical_id,
                                                                const std::string& path);

}  // namespace korvane
