// The telemetry files this database's engines sent query records to. A query record
// lists the stable ids of its hits, so every erasure must reach every such file, also in a
// later session that has telemetry off or on another file: the database remembers each
// file when telemetry is enabled on it, by its resolved path, until an erasure finds it
// gone (or no longer a regular file) while no sink of this engine is attached to it.
//
// Telemetry never goes to the database's own files: the database, its "-wal", "-shm" and
// "-journal", and its lock file are refused by path and, when they exist, by identity (a
// hard link to one of them is the same file).
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// Adds the file (a resolved path) unless it is remembered already; autocommit or in the
// caller's transaction.
sql::SqlResult<void> remember_telemetry_file(sql::Connection& conn, std::string_view path);

// Drops a remembered file.
sql::SqlResult<void> forget_telemetry_file(sql::Connection& conn, std::string_view path);

// Every remembered file, in byte order of their paths.
sql::SqlResult<std::vector<std::string>> remembered_telemetry_files(sql::Connection& conn);

// Whether any file is remembered: an erasure owes a redaction only then.
sql::SqlResult<bool> telemetry_files_remembered(sql::Connection& conn);

// The file a telemetry path names, resolved once (relative to the working directory, every
// symbolic link followed; the file itself need not exist), or the system's error.
std::expected<std::string, int> resolve_telemetry_path(const std::string& path);

// What `file` (a resolved path; `status` when it exists, else null) is when it is one of
// the files of the database at `database_path` ("the write-ahead log of the database this
// engine holds ("/x/m.db-wal")"), which never receive telemetry; else nothing.
std::optional<std::string> database_file_named(const std::string& database_path, const std::string& file,
                                               const struct stat* status);

}  // namespace korvane
