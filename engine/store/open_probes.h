// Probes that tell a damaged database from an unreadable one, the refusal of the legacy
// table layout, and the mapping of SQLite and migration failures to open errors.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"
#include "schema/migration_runner.h"

namespace korvane {

OpenResult<void> probe_database_header(sql::Connection& writer);
OpenResult<void> probe_open_integrity(sql::Connection& writer);
// Checks the magic and page size of the "-wal" file's header when one can be read. Runs
// before any connection opens the file: SQLite takes a log with a damaged header for an
// empty one, and would delete it (the only copy of the rows written since the last
// checkpoint) when its connection closes. The refusal names the file and the log.
OpenResult<void> probe_wal_sidecar(const std::string& canonical_path);

bool table_exists(sql::Connection& conn, std::string_view name);
OpenResult<void> reject_legacy_shape(sql::Connection& writer);

// Codes 11 and 26 (exactly) become corruption of the given stage; anything else is the
// I/O error "could not open database", which keeps SQLite's code, message and errno for
// explain_open_failure.
EngineOpenError map_open_sqlite_error(const sql::SqliteError& error, OpenStage stage);
// `path`, when given, is the database file the error names. A read or a step that met the
// disk or a lock (failure_outside_the_file) is an I/O error that explain_open_failure
// tells, never a refusal of what the file holds.
EngineOpenError map_migration_error(schema::SchemaMigrationError error, const std::string& path = {});

}  // namespace korvane
