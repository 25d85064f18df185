// A database file moved or deleted under an open engine. SQLite goes on writing to the
// file it has open, but the write-ahead log stays under the old name, close does not
// merge it into a file that is no longer at its path, and an open at the old name would
// create an empty database there, on which SQLite deletes that log. So every change
// first checks that the file is still in place (one stat of the path), and open refuses
// a missing database file whose log holds data.
#pragma once

#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// SQLITE_READONLY_DBMOVED, with a message that names the path, when the file `conn` has
// open as its main database no longer lies at its path (renamed, deleted or replaced).
sql::SqlResult<void> ensure_database_in_place(sql::Connection& conn);

// The same as an engine error: StorageError with that message.
Result<void> database_in_place(sql::Connection& conn);

// What close reports when it finds the file moved: the log was left unmerged.
EngineError moved_at_close(sql::Connection& conn);

// Open: refuses a database path where no file exists, or an empty one, while the "-wal"
// beside it holds data, instead of creating an empty database over it. Touches nothing.
OpenResult<void> refuse_orphaned_wal(const std::string& canonical_path);

}  // namespace korvane
