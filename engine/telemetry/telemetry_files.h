// The telemetry files this database's engines sent query records to. A query record
// lists the stable ids of its hits, so every erasure must reach every such file, also in a
// later session that has telemetry off or on another file: the database remembers each
// file when telemetry is enabled on it, by its resolved path, with the epoch of every
// session that wrote to it, until an erasure finds it gone (or no longer a regular file)
// while no sink of this engine is attached to it.
//
// An erasure rewrites only a file that carries the database's mark (telemetry_mark.h),
// which the engine writes into every telemetry file it writes: a database file made
// elsewhere may remember any path, with any session. (The epochs are kept for the builds
// before the mark, which took a session's query ids in a file, "q<epoch>-", for one.) What
// a row names is never a file the engine could have written to when it is not an absolute
// path, holds a NUL byte, is longer than PATH_MAX, is one of the database's own files, or
// has no session: such a row is dropped when read.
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

// Adds the file (a resolved path) and the epoch of a session that writes to it, unless
// they are remembered already.
sql::SqlResult<void> remember_telemetry_file(sql::Connection& conn, std::string_view path, uint64_t epoch);

// Drops a remembered file (its sessions stay sessions of the database).
sql::SqlResult<void> forget_telemetry_file(sql::Connection& conn, std::string_view path);

struct RememberedTelemetryFile {
  std::string path;
  std::vector<uint64_t> epochs;
};

struct RememberedTelemetryFiles {
  std::vector<RememberedTelemetryFile> files;  // in byte order of their paths
  std::vector<std::string> dropped;           // the rows that name no file the engine wrote to
  std::optional<std::string> mark;             // the database's mark, when it has one
};

// Every remembered file, and the database's mark; the rows that cannot name one the engine
// wrote to (as above; `database_path` is the database's) are deleted and listed as dropped.
sql::SqlResult<RememberedTelemetryFiles> read_remembered_telemetry_files(sql::Connection& conn,
                                                                        const std::string& database_path);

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
