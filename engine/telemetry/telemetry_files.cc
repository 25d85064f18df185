/*
 * Keeps the database's list of telemetry files and their sessions in two tables, and reads that
 * list back. Reading prunes rows that cannot name a file the engine wrote to: ones with no
 * session, or a path that is not absolute, too long, holding a NUL, or naming one of the
 * database's own files. Path resolution and the database-file check serve both this pruning and
 * callers that install a sink.
 */
#include "engine/telemetry/telemetry_files.h"

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <cerrno>

#include "embedder-api/embedder_error.h"
#include "platform/fs/regular_file.h"
#include "engine/telemetry/telemetry_mark.h"
#include "platform/fs/resolved_path.h"

namespace korvane {

// Both inserts ignore duplicates, so remembering a path and epoch that are already stored adds
// nothing. Each insert that fails returns its error at once.
sql::SqlResult<void> remember_telemetry_file(sql::Connection& conn, std::string_view path, uint64_t epoch) {
  auto done = conn.execute("INSERT OR IGNORE INTO _korvane_telemetry_files(path) VALUES(?1)", path);
  if (!done) return std::unexpected(done.error());
  done = conn.execute("INSERT OR IGNORE INTO _korvane_telemetry_sessions(path, epoch) VALUES(?1, ?2)", path,
                      static_cast<int64_t>(epoch));
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<void> forget_telemetry_file(sql::Connection& conn, std::string_view path) {
  auto done = conn.execute("DELETE FROM _korvane_telemetry_files WHERE path = ?1", path);
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {

// Why a remembered path cannot name a file the engine wrote telemetry to, if it cannot.
bool impossible_path(const std::string& path, const std::string& database_path) {
  // The path may hold a NUL because it is read back as a blob; such a path, like an empty or
  // relative one, cannot be one the engine resolved.
  if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) {
    return true;
  }
  // By its name: a file put at a remembered path later is the redaction's to refuse.
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  // With no status, the check compares normalized names only. For a database at "/d/m.db", the
  // path "/d/./m.db-wal" normalizes to the write-ahead log and is dropped.
  return database_file_named(std::filesystem::path(database_path).lexically_normal().string(), normal, nullptr)
      .has_value();
}

}  // namespace

sql::SqlResult<RememberedTelemetryFiles> read_remembered_telemetry_files(sql::Connection& conn,
                                                                        const std::string& database_path) {
  RememberedTelemetryFiles remembered;
  std::vector<int64_t> dropped_rows;
  {
    // Read as bytes whatever their type: a path stored as a blob may hold a NUL byte.
    auto stmt = conn.prepare(
        "SELECT f.rowid, CAST(f.path AS BLOB), s.epoch FROM _korvane_telemetry_files f "
        "LEFT JOIN _korvane_telemetry_sessions s ON s.path = f.path ORDER BY CAST(f.path AS BLOB), s.epoch");
    if (!stmt) return std::unexpected(stmt.error());
    int64_t last_row = 0;
    bool any = false;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const int64_t rowid = stmt->column_int64(0);
      const std::vector<uint8_t> bytes = stmt->column_blob(1);
      // The LEFT JOIN yields one row per session, ordered by path, so all rows of one file are
      // adjacent. A path with epochs 3 and 7 arrives as two rows with the same rowid and becomes
      // one entry holding {3, 7}.
      if (!any || rowid != last_row) {
        remembered.files.push_back({std::string(bytes.begin(), bytes.end()), {}});
        any = true;
        last_row = rowid;
        // dropped_rows runs parallel to remembered.files: index i holds the rowid of entry i,
        // which the pruning loop relies on.
        dropped_rows.push_back(rowid);  // until it proves a file of the engine's
      }
      // A file with no session gets a NULL epoch from the join; NULL, non-integer and negative
      // epochs are skipped, so such a file keeps no epochs and is dropped below.
      if (stmt->column_type(2) == sql::kColumnInteger && stmt->column_int64(2) >= 0) {
        remembered.files.back().epochs.push_back(static_cast<uint64_t>(stmt->column_int64(2)));
      }
    }
  }
  std::vector<RememberedTelemetryFile> kept;
  std::vector<int64_t> to_delete;
  for (size_t i = 0; i < remembered.files.size(); ++i) {
    RememberedTelemetryFile& file = remembered.files[i];
    if (file.epochs.empty() || impossible_path(file.path, database_path)) {
      remembered.dropped.push_back(std::move(file.path));
      to_delete.push_back(dropped_rows[i]);
      continue;
    }
    kept.push_back(std::move(file));
  }
  remembered.files = std::move(kept);
  // Only the files table loses these rows; their session rows stay in place.
  for (int64_t rowid : to_delete) {
    auto done = conn.execute("DELETE FROM _korvane_telemetry_files WHERE rowid = ?1", rowid);
    if (!done) return std::unexpected(done.error());
  }
  auto mark = stored_telemetry_mark(conn);
  if (!mark) return std::unexpected(mark.error());
  remembered.mark = std::move(*mark);
  return remembered;
}

sql::SqlResult<bool> telemetry_files_remembered(sql::Connection& conn) {
  auto found = conn.query_int64("SELECT 1 FROM _korvane_telemetry_files LIMIT 1");
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

std::expected<std::string, int> resolve_telemetry_path(const std::string& path) {
  auto resolved = fs::resolve_file_path(path);
  if (resolved) return *resolved;
  using Kind = fs::PathResolutionFailure::Kind;
  // A NUL byte maps to EINVAL and a path with no file name to EISDIR. An inaccessible parent and a
  // symbolic-link loop fall through and return the system error the resolution recorded.
  switch (resolved.error().kind) {
    case Kind::kNulByte:
      return std::unexpected(EINVAL);
    case Kind::kNoFileName:
      return std::unexpected(EISDIR);
    case Kind::kParentInaccessible:
    case Kind::kTooManyLinks:
      break;
  }
  return std::unexpected(resolved.error().error);
}

std::optional<std::string> database_file_named(const std::string& database_path, const std::string& file,
                                               const struct stat* status) {
  struct Companion {
    const char* suffix;
    const char* what;
  };
  static constexpr Companion kCompanions[] = {{"", "the database file"},
                                              {"-wal", "the write-ahead log"},
                                              {"-shm", "the shared-memory index"},
                                              {"-journal", "the rollback journal"},
                                              {".lock", "the lock file"}};
  for (const Companion& companion : kCompanions) {
    const std::string named = database_path + companion.suffix;
    // A match by exact name is tried first. Identity is compared only when a status is given and
    // the companion file exists; a failing stat means the file is not that companion. The first
    // match in table order wins.
    bool same = named == file;
    struct stat st {};
    if (!same && status != nullptr && ::stat(named.c_str(), &st) == 0) {
      same = fs::identity_of(st) == fs::identity_of(*status);
    }
    if (!same) continue;
    return std::string(companion.what) + " of the database this engine holds (" + quote_escaped(named) + ")";
  }
  return std::nullopt;
}

}  // namespace korvane
