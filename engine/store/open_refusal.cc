#include "engine/store/open_refusal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "embedder-api/embedder_error.h"
#include "engine/store/connection_setup.h"
#include "engine/store/database_file_check.h"
#include "engine/store/foreign_definitions.h"
#include "engine/store/foreign_triggers.h"
#include "engine/store/fulltext_settings_check.h"
#include "engine/store/fulltext_structure_check.h"
#include "engine/store/kept_indexes.h"
#include "engine/store/open_probes.h"
#include "engine/store/vector_chunks_check.h"
#include "engine/store/write_cursor_check.h"
#include "platform/fs/regular_file.h"
#include "schema/migration_runner.h"

namespace korvane {

namespace {

// How many of a foreign database's tables its refusal names.
constexpr size_t kNamedForeignTables = 5;

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_busy(const sql::SqliteError& error) { return (error.code & 0xFF) == SQLITE_BUSY; }

// An existing file, opened to be read only. `exclusive`: the connection takes the file
// for itself at its first read, so the log's index lives in its own memory instead of a
// "-shm" file, and waits for no other holder. `keep_log`: a log was present before, so
// the close leaves it as it is (no checkpoint into the database file, no deletion);
// otherwise the close deletes the empty log and index that reading a WAL-mode file made.
sql::SqlResult<sql::Connection> open_looking_connection(const std::string& path, bool exclusive, bool keep_log) {
  auto conn = sql::Connection::open(path, kManagedOpenFlags & ~SQLITE_OPEN_CREATE);
  if (!conn) return conn;
  if (auto ok = conn->set_extended_result_codes(true); !ok) return std::unexpected(ok.error());
  if (auto ok = conn->set_busy_timeout(exclusive ? 0 : kBusyTimeoutMs); !ok) return std::unexpected(ok.error());
  if (auto ok = distrust_schema(*conn); !ok) return std::unexpected(ok.error());
  const int rc = sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep_log ? 1 : 0, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(conn->last_error(rc));
  if (exclusive) {
    if (auto ok = conn->pragma_update("locking_mode", "EXCLUSIVE"); !ok) return std::unexpected(ok.error());
  }
  return conn;
}

// The verdict of one look: a refusal or a pass, or none when the file was held by another
// process for the exclusive look.
std::optional<OpenResult<void>> look(const std::string& path, bool exclusive, bool keep_log) {
  auto conn = open_looking_connection(path, exclusive, keep_log);
  if (!conn) return OpenResult<void>{};
  auto tables = schema::table_names(*conn);
  if (!tables) {
    if (!is_busy(tables.error())) return OpenResult<void>{};
    if (exclusive) return std::nullopt;
    // Locked against reading past the busy time-out: the writer would wait as long and
    // fail the same way, so the open says now that another process holds the file.
    return OpenResult<void>(std::unexpected(map_open_sqlite_error(tables.error(), OpenStage::HeaderProbe)));
  }
  return refuse_unopenable_database(*conn, *tables, path);
}

// Whether another process holds SQLite's reserved lock on the database file (a transaction
// that writes is in progress). The query takes no lock.
bool reserved_elsewhere(const std::string& path) {
  constexpr off_t kReservedByte = 0x40000000 + 1;  // SQLite's PENDING_BYTE + 1
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kReservedByte;
  probe.l_len = 1;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

OpenResult<void> refuse_hot_journal(const std::string& canonical_path) {
  const std::string journal = canonical_path + "-journal";
  struct stat database {}, log {};
  if (::stat(canonical_path.c_str(), &database) != 0 || database.st_size == 0) return {};
  if (::stat(journal.c_str(), &log) != 0 || log.st_size == 0) return {};
  // SQLite takes a journal whose first byte is 0 for an empty one (journal_mode PERSIST).
  auto first = fs::read_file_start(journal, 1);
  if (!first || first->empty() || (*first)[0] == '\0') return {};
  if (reserved_elsewhere(canonical_path)) return {};
  return open_io(path_failure(
      "could not open database", canonical_path,
      "has an unfinished transaction in its rollback journal " + quote_escaped(journal) + " (" +
          std::to_string(log.st_size) +
          " bytes), left by a program that stopped in the middle of writing it: opening the file rolls that "
          "transaction back, rewriting the database file and deleting the journal, so it was refused and both "
          "were left as they were. Open it once with the program that wrote it, or with sqlite3 (sqlite3 " +
          quote_escaped(canonical_path) + " \"PRAGMA quick_check\"), which rolls the transaction back, then "
          "open it again"));
}

OpenResult<void> reject_foreign_database(std::span<const std::string> tables, uint32_t version,
                                         const std::string& path) {
  if (tables.empty() || std::any_of(tables.begin(), tables.end(), schema::is_engine_table)) return {};
  IncompatibleSchemaVersion refusal{version, schema::kSupportedSchemaVersion};
  refusal.path = path;
  refusal.foreign_tables.assign(tables.begin(), tables.begin() + std::min(tables.size(), kNamedForeignTables));
  refusal.foreign_table_count = tables.size();
  return std::unexpected(EngineOpenError(std::move(refusal)));
}

OpenResult<void> refuse_unopenable_database(sql::Connection& conn, std::span<const std::string> tables,
                                            const std::string& path) {
  if (auto ok = reject_legacy_shape(conn); !ok) return ok;
  auto version = schema::user_version(conn);
  if (auto ok = reject_foreign_database(tables, version.value_or(0), path); !ok) return ok;
  // Before anything connects a full-text table (reading its columns does): FTS5 reads its
  // settings then, and fails on a format version it does not know.
  if (version && *version > 0 && *version <= schema::kSupportedSchemaVersion) {
    if (auto ok = refuse_foreign_fulltext_settings(conn, *version, path); !ok) return ok;
  }
  auto checked = schema::check_before_migration(conn);
  if (!checked) return std::unexpected(map_migration_error(std::move(checked.error()), path));
  return refuse_damaged_content(conn, *checked, path);
}

OpenResult<void> refuse_damaged_content(sql::Connection& conn, uint32_t version, const std::string& path) {
  if (version == 0) return {};  // a new database
  if (auto ok = refuse_foreign_triggers(conn, path); !ok) return ok;
  if (auto ok = refuse_broken_uniqueness(conn, version, path); !ok) return ok;
  if (auto ok = refuse_foreign_definitions(conn, version, path); !ok) return ok;
  if (auto ok = refuse_unsound_write_cursors(conn, version, path); !ok) return ok;
  if (auto ok = refuse_damaged_fulltext_structure(conn, path); !ok) return ok;
  return refuse_damaged_vector_chunks(conn, path);
}

OpenResult<void> refuse_without_writing(const std::string& canonical_path) {
  if (!exists(canonical_path)) return {};  // a new database
  const bool keep_log = exists(canonical_path + "-wal");
  // Exclusive first; when another process holds the file (its index is shared then), a
  // look beside it.
  for (bool exclusive : {true, false}) {
    if (auto verdict = look(canonical_path, exclusive, keep_log)) return *verdict;
  }
  return {};
}

}  // namespace korvane
