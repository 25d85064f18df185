#include "engine/store/open_failure.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "embedder-api/embedder_error.h"

namespace korvane {

namespace {

constexpr std::string_view kCouldNotOpen = "could not open database";

std::string unopenable_finding(const std::string& path, int code, const std::string& sqlite_message) {
  const int primary = code & 0xFF;
  if (code >= 0 && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)) {
    return "is held by another process, which keeps it locked (a transaction of another program, or an engine "
           "that does not share korvane's lock file); try again once it has finished";
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "cannot be opened for writing: its folder " + quote_escaped(folder) +
           " is read-only to this process, and SQLite keeps the database's write-ahead log and its index (\"-wal\", "
           "\"-shm\") beside the database, creating them there when they are missing (make the folder writable, or "
           "open a copy in a writable folder)";
  }
  return "could not be opened by SQLite: " + (sqlite_message.empty() ? std::string("no reason given") : sqlite_message) +
         " (result code " + std::to_string(code) + ")";
}

}  // namespace

EngineOpenError explain_open_failure(EngineOpenError error, const std::string& canonical_path) {
  error = naming_database_file(std::move(error), canonical_path);
  auto* io = std::get_if<OpenIo>(&error);
  if (io == nullptr || !io->sqlite_code || io->message != kCouldNotOpen) return error;
  io->message = std::string(kCouldNotOpen) + ": " + quote_escaped(canonical_path) + " " +
                unopenable_finding(canonical_path, *io->sqlite_code, io->sqlite_message);
  io->sqlite_code.reset();
  io->sqlite_message.clear();
  return error;
}

}  // namespace korvane
