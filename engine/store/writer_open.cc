#include "engine/store/writer_open.h"

#include <sqlite3.h>

#include "engine/store/connection_setup.h"
#include "engine/store/database_file_check.h"
#include "engine/store/database_path.h"
#include "engine/store/filter_lookups.h"
#include "engine/store/kept_indexes.h"
#include "engine/store/moved_database.h"
#include "engine/store/open_failure.h"
#include "engine/store/open_probes.h"
#include "engine/store/open_refusal.h"
#include "engine/store/perf_experiments.h"
#include "engine/store/sqlite_vec_extension.h"
#include "platform/sqlite/progress_guard.h"

namespace korvane {

namespace {

OpenResult<void> writer_pragma(sql::Connection& writer, std::string_view name, std::string_view value) {
  if (auto ok = writer.pragma_update(name, value); !ok) {
    return std::unexpected(map_open_sqlite_error(ok.error(), OpenStage::WalReplay));
  }
  return {};
}

// The probes, pragmas and migrations of open_and_migrate_writer, their statements
// answering `interruption`.
OpenResult<schema::MigrationReport> probe_and_migrate_writer(sql::Connection& writer,
                                                             const std::string& canonical_path,
                                                             const process::Environment& environment,
                                                             const time::Interruption& interruption) {
  time::InterruptionPoll poll(interruption);
  const sql::ProgressGuard stop(writer, [&poll] { return poll.requested(); });
  // SQLite falls back to reading a file it could not open for writing; the engine cannot
  // work on one.
  if (sqlite3_db_readonly(writer.raw(), "main") == 1) return open_io(read_only_open_message(canonical_path));

  if (auto ok = probe_database_header(writer); !ok) return std::unexpected(ok.error());
  if (auto ok = probe_open_integrity(writer); !ok) return std::unexpected(ok.error());
  // (The log's header was probed before any connection opened the file.) The refusals
  // come before the first pragma that writes (journal_mode): open has made them already
  // without writing, and a file that changed since is refused unchanged too.
  if (auto tables = schema::table_names(writer); tables) {
    auto ok = refuse_unopenable_database(writer, *tables, canonical_path);
    if (!ok) return std::unexpected(ok.error());
  }

  // The tuning switches' writer pragmas come first, so the three below always hold.
  apply_perf_experiment_writer_pragmas(writer, environment);

  for (auto [name, value] : {std::pair{"secure_delete", "ON"}, {"journal_mode", "WAL"}, {"synchronous", "NORMAL"}}) {
    if (auto ok = writer_pragma(writer, name, value); !ok) return std::unexpected(ok.error());
  }

  auto migration = schema::migrate_with_event_sink(writer);
  if (!migration) return std::unexpected(map_migration_error(std::move(migration.error()), canonical_path));
  // An index the engine relies on that another program dropped is made again (a file
  // whose rows break a unique one was refused above).
  if (auto ok = restore_kept_indexes(writer, migration->version_after); !ok) return std::unexpected(ok.error());
  // The lookups that filters and lists read, made once (the first open of a large file
  // builds the path indexes: its statements answer `interruption` too).
  if (auto ok = make_filter_lookups(writer); !ok) return std::unexpected(ok.error());
  return std::move(*migration);
}

// Runs on a database whose lock file is held and whose files were checked: opens the
// writer (a file SQLite can only read is refused), probes the header and the schema
// table, refuses a file this build must not open (refuse_unopenable_database), sets
// secure_delete, journal_mode and synchronous, and applies the missing migration steps. On
// a large file the integrity probe and a migration step can take seconds: their
// statements answer `interruption`, and the step in progress rolls back (the steps before
// it stay done).
OpenResult<OpenedWriter> open_and_migrate_writer(const std::string& canonical_path,
                                                 const process::Environment& environment,
                                                 const time::Interruption& interruption) {
  auto writer = open_managed_connection(canonical_path);
  if (!writer) return std::unexpected(map_open_sqlite_error(writer.error(), OpenStage::HeaderProbe));
  auto migration = probe_and_migrate_writer(*writer, canonical_path, environment, interruption);
  if (!migration) return std::unexpected(migration.error());
  return OpenedWriter{std::move(*writer), std::move(*migration)};
}

}  // namespace

LockedWriter::~LockedWriter() {
  if (!lock.is_open()) return;  // the engine took it, or it was never taken
  opened.writer = sql::Connection();
  lock.close_after_failed_open();
}

OpenResult<LockedWriter> lock_and_open_writer(const std::string& path, const process::Environment& environment,
                                              const time::Interruption& interruption) {
  auto canonical = canonical_database_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto usable = check_database_files(*canonical); !usable) return std::unexpected(usable.error());
  if (auto refused = refuse_orphaned_wal(*canonical); !refused) return std::unexpected(refused.error());
  auto lock = acquire_lock(*canonical);
  if (!lock) return std::unexpected(lock.error());
  // Once per process, before the first connection: the SQLite tuning switches. Then the
  // vector extension.
  init_perf_experiments_runtime(environment);
  if (auto vec = register_sqlite_vec_extension(); !vec) return open_io(vec.error());
  auto opened = [&]() -> OpenResult<OpenedWriter> {
    // The files as they are, before any connection: what does not begin as a database
    // does, and a log whose header is damaged (SQLite would take it for an empty one).
    if (auto ok = check_database_header(*canonical); !ok) return std::unexpected(ok.error());
    if (auto ok = probe_wal_sidecar(*canonical); !ok) return std::unexpected(ok.error());
    if (auto ok = refuse_hot_journal(*canonical); !ok) return std::unexpected(ok.error());
    if (auto ok = refuse_without_writing(*canonical); !ok) return std::unexpected(ok.error());
    return open_and_migrate_writer(*canonical, environment, interruption);
  }();
  if (!opened) {
    lock->close_after_failed_open();
    return std::unexpected(explain_open_failure(std::move(opened.error()), *canonical));
  }
  return LockedWriter{std::move(*canonical), std::move(*lock), std::move(*opened)};
}

}  // namespace korvane
