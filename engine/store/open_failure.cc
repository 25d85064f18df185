/*
 * Names the database file in an open's error and, when the error is an I/O error that still
 * carries SQLite's result code, message and errno, appends a finding chosen from them.
 * open_step_failure builds such errors for steps of the open, and explain_open_failure tells them.
 * Once told, the SQLite fields are cleared, so a second call only names the file.
 * failure_outside_the_file picks the result codes that are told this way rather than as a file
 * with the wrong schema or content.
 */
#include "engine/store/open_failure.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "embedder-api/embedder_error.h"

namespace korvane {

namespace {

// " (Input/output error)", or nothing when the system's reason is unknown.
std::string system_reason(int system_errno) {
  // Zero or a negative errno means SQLite passed no system reason, so nothing is added.
  if (system_errno <= 0) return "";
  return " (" + std::generic_category().message(system_errno) + ")";
}

// For example, an empty message with code 14 gives "no reason given (result code 14)".
std::string sqlite_said(const std::string& sqlite_message, int code) {
  return (sqlite_message.empty() ? std::string("no reason given") : sqlite_message) + " (result code " +
         std::to_string(code) + ")";
}

// The checks go in a fixed order and the first match wins: a lock, then a full disk, then an I/O
// error, then a read-only folder, then cannot-open, then memory, and SQLite's own words last.
// Masking with 0xFF reduces an extended code such as SQLITE_IOERR_WRITE to SQLITE_IOERR. A
// negative code skips every code-based finding, so only the folder check can apply to it.
std::string unopenable_finding(const std::string& path, const OpenIo& io) {
  // Dereferences without a check: explain_open_failure only calls this once sqlite_code is set.
  const int code = *io.sqlite_code;
  const int primary = code & 0xFF;
  const int system_errno = io.system_errno;
  if (code >= 0 && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)) {
    return "is held by another process, which keeps it locked (a transaction of another program, or an engine "
           "that does not share korvane's lock file); try again once it has finished";
  }
  // The errno can show a full disk or an exhausted quota even when SQLite reported another primary
  // code.
  if (code >= 0 && (primary == SQLITE_FULL || system_errno == ENOSPC || system_errno == EDQUOT)) {
    return "could not be written: the disk (or file system, or the user's quota) holding it is full" +
           system_reason(system_errno) + "; nothing was found damaged in it: free space there and try again";
  }
  if (code >= 0 && primary == SQLITE_IOERR) {
    return "met an I/O error" + system_reason(system_errno) + " [" + io.sqlite_message +
           "]: the disk or the file system holding it failed to read or write it, and the file was not found "
           "damaged; try again, and check the disk and the file system if it goes on";
  }
  // The folder is checked whatever the code, and before SQLITE_CANTOPEN, so a read-only folder is
  // named instead of the generic cannot-open text. AT_EACCESS tests with the effective user and
  // group.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "cannot be opened for writing: its folder " + quote_escaped(folder) +
           " is read-only to this process, and SQLite keeps the database's write-ahead log and its index (\"-wal\", "
           "\"-shm\") beside the database, creating them there when they are missing (make the folder writable, or "
           "open a copy in a writable folder)";
  }
  if (code >= 0 && primary == SQLITE_CANTOPEN) {
    // (SQLite's errno here may be that of a later call: it is not told.)
    return "could not be opened: a file of it (the database, its \"-wal\" or its \"-shm\") could not be opened, "
           "and nothing was found damaged in it; try again, and check the disk and the file system if it goes on";
  }
  if (code >= 0 && primary == SQLITE_NOMEM) return "could not be opened: the process ran out of memory";
  return "could not be opened by SQLite: " + sqlite_said(io.sqlite_message, code);
}

}  // namespace

EngineOpenError explain_open_failure(EngineOpenError error, const std::string& canonical_path) {
  error = naming_database_file(std::move(error), canonical_path);
  auto* io = std::get_if<OpenIo>(&error);
  // Leaves alone errors that are not OpenIo, and OpenIo errors with no SQLite code, which includes
  // those already told.
  if (io == nullptr || !io->sqlite_code) return error;
  io->message += ": " + quote_escaped(canonical_path) + " " + unopenable_finding(canonical_path, *io);
  // Clearing these makes a repeated call return at the check above instead of appending the
  // finding twice.
  io->sqlite_code.reset();
  io->sqlite_message.clear();
  io->system_errno = 0;
  return error;
}

EngineOpenError open_step_failure(std::string what, const sql::SqliteError& error) {
  // A non-SQLite failure carries no code, so its message is folded into the text and
  // explain_open_failure leaves it as it is.
  if (error.code == sql::SqliteError::kNotSqlite) return OpenIo{std::move(what) + ": " + error.message};
  return OpenIo{std::move(what), error.code, error.message, error.system_errno};
}

bool failure_outside_the_file(const sql::SqliteError& error) {
  if (error.code == sql::SqliteError::kNotSqlite) return false;
  switch (error.code & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace korvane
