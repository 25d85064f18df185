#include "engine/store/storage_failure.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace korvane {

namespace {

// The operating system's reason, when SQLite recorded one: " (No space left on device)".
std::string system_reason(int system_errno) {
  if (system_errno <= 0) return "";
  return std::string(" (") + std::strerror(system_errno) + ")";
}

bool is_out_of_space(const sql::SqliteError& error, int system_errno) {
  const int primary = error.code & 0xff;
  if (primary == SQLITE_FULL) return true;
  return primary == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT);
}

}  // namespace

std::string storage_failure_cause(const sql::SqliteError& error, std::string_view database_path,
                                  int system_errno) {
  const std::string path = std::string("\"").append(database_path).append("\"");
  if (error.code == sql::SqliteError::kNotSqlite) return error.message + " (database " + path + ")";
  if (is_out_of_space(error, system_errno)) {
    return "the disk (or file system) holding the database " + path +
           " is full: the change was not written and earlier data is intact; free space there (the database "
           "and its -wal file grow as they are written) and try again";
  }
  switch (error.code & 0xff) {
    case SQLITE_READONLY:
      // A moved file says so in its own message, which names the path.
      if (error.code == SQLITE_READONLY_DBMOVED) return error.message;
      return "the database " + path + " cannot be written: the file, its directory or its file system is read-only" +
             "; make it writable (or remount the file system read-write) and open it again";
    case SQLITE_IOERR:
      return "I/O error on the database " + path + system_reason(system_errno) + " [" + error.message +
             "]: the change was not written; check the disk and the file system that hold it";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "the database " + path +
             " is locked by another connection to it (another program, an sqlite3 shell for example, holds a "
             "transaction open on it): try again once that program lets go of it";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "the database " + path + " is damaged (" + error.message +
             "): restore it from a copy";
    case SQLITE_CANTOPEN:
      return "a file of the database " + path + " (the database, its -wal or its -shm) could not be opened" +
             system_reason(system_errno) + "; check that its directory exists and is writable";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "access to the database " + path + " was denied";
    case SQLITE_NOMEM:
      return "out of memory while using the database " + path;
    default:
      return "SQLite failed on the database " + path + ": " + error.message + " (result code " +
             std::to_string(error.code) + ")";
  }
}

EngineError storage_failure(const sql::SqliteError& error, sql::Connection& conn) {
  const char* path = conn.raw() != nullptr ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
  // SQLite keeps the errno of the connection's last I/O or can't-open failure.
  const int primary = error.code & 0xff;
  const bool io = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
  const int system_errno = io && conn.raw() != nullptr ? sqlite3_system_errno(conn.raw()) : 0;
  return EngineError::storage(storage_failure_cause(error, path != nullptr ? path : "", system_errno));
}

}  // namespace korvane
