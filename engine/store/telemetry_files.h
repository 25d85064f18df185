// The telemetry files this database's engines sent query records to. A query record
// lists the stable ids of its hits, so every erasure must reach every such file, also in a
// later session that has telemetry off or on another file: the database remembers each
// file when telemetry is enabled on it, by its canonical path, and forgets none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// Adds the file (a canonical path) unless it is remembered already; autocommit or in the
// caller's transaction.
sql::SqlResult<void> remember_telemetry_file(sql::Connection& conn, std::string_view path);

// Every remembered file, in byte order of their paths.
sql::SqlResult<std::vector<std::string>> remembered_telemetry_files(sql::Connection& conn);

// Whether any file is remembered: an erasure owes a redaction only then.
sql::SqlResult<bool> telemetry_files_remembered(sql::Connection& conn);

// The canonical form of a telemetry file's path (symbolic links followed), or the
// absolute path when it cannot be resolved.
std::string canonical_telemetry_path(const std::string& path);

}  // namespace korvane
