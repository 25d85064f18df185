#include "engine/store/connection_setup.h"

#include <sqlite3.h>

namespace korvane {

static_assert(kManagedOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

namespace {

sql::SqlResult<sql::Connection> open_with_flags(const std::string& path, int flags) {
  auto conn = sql::Connection::open(path, flags);
  if (!conn) return conn;
  if (auto ok = conn->set_extended_result_codes(true); !ok) return std::unexpected(ok.error());
  if (auto ok = conn->set_busy_timeout(kBusyTimeoutMs); !ok) return std::unexpected(ok.error());
  if (auto ok = distrust_schema(*conn); !ok) return std::unexpected(ok.error());
  return conn;
}

}  // namespace

sql::SqlResult<void> distrust_schema(sql::Connection& conn) {
  const int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  return {};
}

sql::SqlResult<sql::Connection> open_managed_connection(const std::string& path) {
  return open_with_flags(path, kManagedOpenFlags);
}

sql::SqlResult<sql::Connection> open_runtime_connection(const std::string& path) {
  // Never created: the writer made the file, and one missing now was moved or deleted
  // while open; an empty file in its place would make SQLite delete the log.
  auto conn = open_with_flags(path, kManagedOpenFlags & ~SQLITE_OPEN_CREATE);
  if (!conn) return conn;
  if (auto ok = conn->pragma_update("journal_mode", "WAL"); !ok) return std::unexpected(ok.error());
  if (auto ok = conn->pragma_update("secure_delete", "ON"); !ok) return std::unexpected(ok.error());
  return conn;
}

int configure_reader_lookaside(sql::Connection& conn) {
  return sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 1200, 500);
}

}  // namespace korvane
