/*
 * Wraps SQLite's snapshot calls on the "main" schema of a connection. A failing call's message is
 * the connection's current error text.
 */
#include "platform/sqlite/snapshot.h"

#include <sqlite3.h>

namespace korvane::sql {

namespace {

std::unexpected<SqliteError> failure_of(Connection& connection, int code) {
  // This is called right after the failing call, so the message describes that call.
  return std::unexpected(SqliteError{code, sqlite3_errmsg(connection.raw())});
}

}  // namespace

SqlResult<Snapshot> Snapshot::take(Connection& connection) {
  sqlite3_snapshot* snapshot = nullptr;
  // Only the "main" database's snapshot is taken; attached databases are not covered.
  const int rc = sqlite3_snapshot_get(connection.raw(), "main", &snapshot);
  if (rc != SQLITE_OK) return failure_of(connection, rc);
  return Snapshot(snapshot);
}

SqlResult<void> Snapshot::open_on(Connection& connection) const {
  const int rc = sqlite3_snapshot_open(connection.raw(), "main", snapshot_);
  if (rc != SQLITE_OK) return failure_of(connection, rc);
  return {};
}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    // The held snapshot is freed before taking the other's. Nulling `other` keeps its destructor
    // from freeing the same snapshot again.
    sqlite3_snapshot_free(snapshot_);
    snapshot_ = other.snapshot_;
    other.snapshot_ = nullptr;
  }
  return *this;
}

Snapshot::~Snapshot() { sqlite3_snapshot_free(snapshot_); }

}  // namespace korvane::sql
