/*
 * Stores and reads the paths of telemetry files in _korvane_telemetry_files. It also turns a given
 * path into the form stored there: canonical when the file resolves, and absolute otherwise.
 */
#include "engine/store/telemetry_files.h"

#include <filesystem>
#include <system_error>

namespace korvane {

sql::SqlResult<void> remember_telemetry_file(sql::Connection& conn, std::string_view path) {
  auto done = conn.execute("INSERT OR IGNORE INTO _korvane_telemetry_files(path) VALUES(?1)", path);
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<std::vector<std::string>> remembered_telemetry_files(sql::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT path FROM _korvane_telemetry_files ORDER BY path");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> paths;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return paths;
    paths.push_back(stmt->column_text(0));
  }
}

sql::SqlResult<bool> telemetry_files_remembered(sql::Connection& conn) {
  // query_int64 gives an empty optional when the table has no row, so presence alone answers.
  auto found = conn.query_int64("SELECT 1 FROM _korvane_telemetry_files LIMIT 1");
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

std::string canonical_telemetry_path(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (!error) return resolved.string();
  // canonical fails for a file that does not exist yet; absolute still anchors it to the current
  // directory. If that fails too, the path is kept as given.
  resolved = std::filesystem::absolute(path, error);
  return error ? path : resolved.string();
}

}  // namespace korvane
