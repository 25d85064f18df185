// The one way every SQLite connection of the engine is opened, and the extra setup of
// reader and background connections.
#pragma once

#include <string>

#include "platform/sqlite/connection.h"

namespace korvane {

// Read-write, create, URI file names, no SQLite-side mutex (0x8046); extended result
// codes on; busy time-out 5000 ms; 16 cached statements; the file's schema not trusted
// (distrust_schema).

sql::SqlResult<sql::Connection> open_managed_connection(const std::string& path);

// A managed connection with journal_mode WAL and secure_delete ON, for background use;
// it opens an existing database only (no SQLITE_OPEN_CREATE).
sql::SqlResult<sql::Connection> open_runtime_connection(const std::string& path);

// Turns SQLite's trusted_schema off on the connection: what the file's own schema holds
// (a view, a trigger, a CHECK constraint, an index on an expression) may then call only
// functions and virtual tables marked harmless, so a file from elsewhere cannot make the
// engine's statements run a function with side effects. The engine's own statements are
// not limited by it, and its schema uses nothing else.
sql::SqlResult<void> distrust_schema(sql::Connection& conn);

// Lookaside of 500 slots of 1200 bytes; returns SQLite's result code.
int configure_reader_lookaside(sql::Connection& conn);

inline constexpr int kManagedOpenFlags = 0x8046;
inline constexpr int kBusyTimeoutMs = 5000;

}  // namespace korvane
