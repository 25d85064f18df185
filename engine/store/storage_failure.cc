#include "engine/store/storage_failure.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "embedder-api/embedder_error.h"
#include "engine/store/row_cursor.h"
#include "engine/store/vector_table_damage.h"

namespace korvane {

namespace {

// The operating system's reason, when SQLite recorded one: " (No space left on device)".
std::string system_reason(int system_errno) {
  if (system_errno <= 0) return "";
  return std::string(" (") + std::strerror(system_errno) + ")";
}

// What settles a lock or damage, after a read or a write alike; nothing for any other
// failure (`primary`: SQLite's primary result code).
std::string_view lock_or_damage_remedy(int primary) {
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ": try again once that program lets go of it";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ": restore it from a copy";
    default:
      return "";
  }
}

// What a write that met the failure means for the caller, and what to do, after the
// condition.
std::string_view write_road_consequence(const sql::SqliteError& error, int system_errno) {
  if (error.code == sql::SqliteError::kNotSqlite) return "";
  if (storage_is_full(error, system_errno)) {
    return ": the change was not written and earlier data is intact; free space there (the database and its -wal "
           "file grow as they are written) and try again";
  }
  switch (error.code & 0xff) {
    case SQLITE_READONLY:
      if (error.code == SQLITE_READONLY_DBMOVED) return "";
      return "; make it writable (or remount the file system read-write) and open it again";
    case SQLITE_IOERR:
      return ": the change was not written; check the disk and the file system that hold it";
    case SQLITE_CANTOPEN:
      return "; check that its directory exists and is writable";
    default:
      return lock_or_damage_remedy(error.code & 0xff);
  }
}

// What a read that met the failure means for the caller, and what to do, after the
// condition. An I/O error says that the file was not found damaged: a user told that it
// was might throw a sound file away.
std::string_view read_road_consequence(const sql::SqliteError& error, int system_errno) {
  if (error.code == sql::SqliteError::kNotSqlite) return "";
  if (storage_is_full(error, system_errno)) return ": free space there and try again";
  switch (error.code & 0xff) {
    case SQLITE_IOERR:
      return ": nothing was changed, and the file was not found damaged (the disk or the file system failed to "
             "read it, which may pass); try again, and check the disk and the file system that hold it if it goes on";
    default:
      return lock_or_damage_remedy(error.code & 0xff);
  }
}

// SQLite keeps the errno of the connection's last I/O or can't-open failure; the error
// took it when it was made.
int connection_errno(const sql::SqliteError& error, sql::Connection& conn) {
  if (error.system_errno != 0) return error.system_errno;
  const int primary = error.code & 0xff;
  const bool io = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
  return io && conn.raw() != nullptr ? sqlite3_system_errno(conn.raw()) : 0;
}

std::string connection_database(sql::Connection& conn) {
  const char* path = conn.raw() != nullptr ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
  return path != nullptr ? path : "";
}

}  // namespace

bool storage_is_full(const sql::SqliteError& error, int system_errno) {
  const int primary = error.code & 0xff;
  if (primary == SQLITE_FULL) return true;
  return primary == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT);
}

std::string storage_condition(const sql::SqliteError& error, std::string_view database_path, int system_errno) {
  const std::string path = std::string("\"").append(database_path).append("\"");
  if (error.code == sql::SqliteError::kNotSqlite) return error.message + " (database " + path + ")";
  if (storage_is_full(error, system_errno)) return "the disk (or file system) holding the database " + path + " is full";
  switch (error.code & 0xff) {
    case SQLITE_READONLY:
      // A moved file says so in its own message, which names the path.
      if (error.code == SQLITE_READONLY_DBMOVED) return error.message;
      return "the database " + path + " cannot be written: the file, its directory or its file system is read-only";
    case SQLITE_IOERR:
      return "I/O error on the database " + path + system_reason(system_errno) + " [" + error.message + "]";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "the database " + path +
             " is locked by another connection to it (another program, an sqlite3 shell for example, holds a "
             "transaction open on it)";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "the database " + path + " is damaged (" + error.message + ")";
    case SQLITE_CANTOPEN:
      return "a file of the database " + path + " (the database, its -wal or its -shm) could not be opened" +
             system_reason(system_errno);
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

std::string storage_failure_cause(const sql::SqliteError& error, std::string_view database_path, int system_errno) {
  return storage_condition(error, database_path, system_errno) +
         std::string(write_road_consequence(error, system_errno));
}

std::string read_failure_cause(const sql::SqliteError& error, std::string_view database_path) {
  return storage_condition(error, database_path, error.system_errno) +
         std::string(read_road_consequence(error, error.system_errno));
}

StorageCondition storage_condition(const sql::SqliteError& error, sql::Connection& conn) {
  const int system_errno = connection_errno(error, conn);
  return StorageCondition{storage_condition(error, connection_database(conn), system_errno),
                          storage_is_full(error, system_errno)};
}

EngineError storage_failure(const sql::SqliteError& error, sql::Connection& conn) {
  if (is_damaged_row(error)) return EngineError::corruption(quote_escaped(connection_database(conn)) + " " + error.message);
  if (auto damage = vector_table_damage(error, connection_database(conn))) return std::move(*damage);
  return EngineError::storage(storage_failure_cause(error, connection_database(conn), connection_errno(error, conn)));
}

}  // namespace korvane
