// An open's failure told with the database file's name and what stands in the way.
#pragma once

#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Names the file in the error (naming_database_file) and completes an I/O error that an
// SQLite failure left (a bare "could not open database", or the step of the open that
// met it): "<message>: "<path>" <finding>", where the finding says the file is held by
// another process (SQLite found it locked), that its folder is read-only to this process
// (SQLite creates the log and its index there), that the disk is full, that the disk or
// the file system failed to read or write it (an I/O error, with the system's reason; the
// file was not found damaged), or, failing those, what SQLite said.
EngineOpenError explain_open_failure(EngineOpenError error, const std::string& canonical_path);

// The open's I/O error for a step (`what`: "could not re-derive projection registry on
// boot") that met `error`, which explain_open_failure then tells.
EngineOpenError open_step_failure(std::string what, const sql::SqliteError& error);
inline std::unexpected<EngineOpenError> fail_open_step(std::string what, const sql::SqliteError& error) {
  return std::unexpected(open_step_failure(std::move(what), error));
}

// Whether an SQLite failure met at open says something about the disk, a lock or the
// memory rather than about what the file holds: an I/O error, a full disk, a lock, a file
// that could not be opened, memory. Such a failure is told as it is, never as a file whose
// schema or content is wrong.
bool failure_outside_the_file(const sql::SqliteError& error);

}  // namespace korvane
