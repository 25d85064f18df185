// What an SQLite failure on an open engine's database means for its caller. The engine
// answers it with StorageError; the error's text says the cause in plain words (the disk
// is full, the file or its file system is read-only, an I/O error with the system's
// reason, a lock that another connection holds) and names the database file, so a user
// knows what to fix and where.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The cause of `error` on the database at `database_path`, as one sentence: its condition
// (below), then what it means for the change that met it and what to do. `system_errno` is
// the operating system's error behind an I/O failure (SQLite records it for I/O and
// can't-open failures only; 0 when unknown).
std::string storage_failure_cause(const sql::SqliteError& error, std::string_view database_path,
                                  int system_errno = 0);

// The same for a read that met `error` (the errno it carries): a read changes nothing, and
// an I/O error says that the file was not found damaged.
std::string read_failure_cause(const sql::SqliteError& error, std::string_view database_path);

// What happened, alone: "the disk (or file system) holding the database "..." is full". For
// a caller whose change had committed before the failure, which says itself what it means.
std::string storage_condition(const sql::SqliteError& error, std::string_view database_path, int system_errno = 0);

// The disk or the user's quota is full.
bool storage_is_full(const sql::SqliteError& error, int system_errno);

// The condition of a failure on `conn` (its database file and the system's reason), and
// whether the disk is full, which asks for free space rather than another mend.
struct StorageCondition {
  std::string text;
  bool full = false;
};
StorageCondition storage_condition(const sql::SqliteError& error, sql::Connection& conn);

// StorageError carrying that cause. `conn` names the database file (its main database).
// A damaged row met by a statement (row_cursor.h) is the file's CorruptionError instead.
EngineError storage_failure(const sql::SqliteError& error, sql::Connection& conn);

// The same, as the failed result of a call.
inline std::unexpected<EngineError> fail_storage(const sql::SqliteError& error, sql::Connection& conn) {
  return std::unexpected(storage_failure(error, conn));
}

}  // namespace korvane
