#include "engine/telemetry/telemetry_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "embedder-api/embedder_error.h"
#include "platform/fs/regular_file.h"
#include "platform/fs/resolved_path.h"

namespace korvane {

sql::SqlResult<void> remember_telemetry_file(sql::Connection& conn, std::string_view path) {
  auto done = conn.execute("INSERT OR IGNORE INTO _korvane_telemetry_files(path) VALUES(?1)", path);
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<void> forget_telemetry_file(sql::Connection& conn, std::string_view path) {
  auto done = conn.execute("DELETE FROM _korvane_telemetry_files WHERE path = ?1", path);
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<std::vector<std::string>> remembered_telemetry_files(sql::Connection& conn) {
  return conn.query_texts("SELECT path FROM _korvane_telemetry_files ORDER BY path");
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
