// The snapshot a read transaction of a WAL database reads, handed to a read transaction of
// another connection of the same file so that both read the same state.
#pragma once

#include "platform/sqlite/connection.h"

struct sqlite3_snapshot;

namespace korvane::sql {

class Snapshot {
 public:
  // The snapshot of `connection`'s read transaction, which must have read already (a
  // deferred transaction takes its snapshot at its first read).
  static SqlResult<Snapshot> take(Connection& connection);

  // Makes `connection`'s read transaction, begun and not yet read, read this snapshot.
  // Fails (SQLITE_ERROR_SNAPSHOT) once the log no longer holds it; no transaction of
  // another connection that still reads it lets that happen.
  SqlResult<void> open_on(Connection& connection) const;

  Snapshot(Snapshot&& other) noexcept : snapshot_(other.snapshot_) { other.snapshot_ = nullptr; }
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

 private:
  explicit Snapshot(sqlite3_snapshot* snapshot) : snapshot_(snapshot) {}
  sqlite3_snapshot* snapshot_;
};

}  // namespace korvane::sql
