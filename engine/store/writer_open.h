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

// A database file taken for one engine. Until the engine takes the lock (moves it out),
// the open is not done: dropping this closes the writer, then releases the lock and
// removes the lock file this open created (or puts back the content of one that was
// there), so a late failure of the open leaves no lock file behind either.
struct LockedWriter {
  std::string canonical_path;
  LockFile lock;
  OpenedWriter opened;

  LockedWriter(std::string canonical_path, LockFile lock, OpenedWriter opened)
      : canonical_path(std::move(canonical_path)), lock(std::move(lock)), opened(std::move(opened)) {}
  LockedWriter(LockedWriter&&) = default;
  LockedWriter& operator=(LockedWriter&&) = delete;
  ~LockedWriter();
};

// The database file taken for one engine: the canonical path, the files at it checked
// (check_database_files), its lock file, the once-per-process SQLite set-up (the tuning
// switches read from `environment`), the files checked again under the lock
// (check_database_header, probe_wal_sidecar) and the refusals made without writing
// (refuse_without_writing), all before any connection writes; then the writer opened,
// probed and migrated. On a large file the integrity probe and a migration step can take
// seconds: their statements answer `interruption`, and the step in progress rolls back
// (the steps before it stay done). A failure after the lock was taken releases it and
// removes a lock file this open created; the error names the file and says what stands in
// the way (explain_open_failure).
OpenResult<LockedWriter> lock_and_open_writer(const std::string& path, const process::Environment& environment,
                                              const time::Interruption& interruption = time::Interruption::none());

}  // namespace korvane
