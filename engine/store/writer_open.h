// engine/store/: the database file and its connections: the path and the file lock, the
// open probes, connection setup and the writer's opening, transactions, the vector
// extension, WAL attribution, the tuning switches with the engine's own page cache, and
// the visibility clauses every statement shares. It uses nothing else of the engine.
//
// Opening the writer connection of an engine: connection, probes, pragmas, refusal of
// the legacy layout and the schema migrations.
#pragma once

#include <string>

#include "engine/engine_error.h"
#include "engine/store/lock_file.h"
#include "platform/process/environment.h"
#include "platform/sqlite/connection.h"
#include "platform/time/interruption.h"
#include "schema/migration_runner.h"

namespace korvane {

struct OpenedWriter {
  sql::Connection writer;
  schema::MigrationReport migration;
};

struct LockedWriter {
  std::string canonical_path;
  LockFile lock;
  OpenedWriter opened;
};

// The database file taken for one engine: the canonical path, the files at it checked
// (check_database_files), its lock file, the once-per-process SQLite set-up, the
// refusals made without writing (refuse_without_writing), then the writer as
// open_and_migrate_writer gives it. A failure after the lock was taken releases
// it and removes a lock file this open created; a corruption error names the file. The
// tuning switches are read from `environment`.
OpenResult<LockedWriter> lock_and_open_writer(const std::string& path, const process::Environment& environment,
                                              const time::Interruption& interruption = time::Interruption::none());

// Runs on a database whose lock file is held: opens the writer (a file SQLite can only
// read is refused), probes the header, the schema table and the WAL header, refuses a
// file this build must not open (refuse_unopenable_database), sets secure_delete,
// journal_mode and synchronous, and applies the missing migration steps. On a large file the
// integrity probe and a migration step can take seconds: their statements answer
// `interruption`, and the step in progress rolls back (the steps before it stay done).
OpenResult<OpenedWriter> open_and_migrate_writer(const std::string& canonical_path,
                                                 const process::Environment& environment,
                                                 const time::Interruption& interruption = time::Interruption::none());

}  // namespace korvane
