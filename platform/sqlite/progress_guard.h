// Stopping a connection's statements from outside the statement: while a ProgressGuard
// lives, SQLite asks its `stop` check every few hundred virtual-machine steps of any
// statement on the connection (the statements a full-text index runs for its own pages
// included), and a statement whose check answers true ends with SQLITE_INTERRUPT (an
// explicit transaction it was writing in is rolled back). The guard belongs to one piece
// of work: it is made and dropped on the thread that uses the connection and removes the
// handler when dropped, so a stop meant for that work never reaches the next one on the
// same connection.
#pragma once

#include <atomic>
#include <functional>

#include "platform/sqlite/connection.h"

namespace korvane::sql {

class ProgressGuard {
 public:
  // Steps between two questions: a few microseconds of work, so a stop lands at once and
  // the question costs nothing measurable.
  static constexpr int kStepsPerCheck = 500;

  // `stop` runs on the thread that steps the statements; it must not use the connection.
  ProgressGuard(Connection& connection, std::function<bool()> stop);
  // Stops the statements once `flag` is raised, from any thread; `flag` outlives the guard.
  ProgressGuard(Connection& connection, const std::atomic<bool>& flag)
      : ProgressGuard(connection, [&flag] { return flag.load(std::memory_order_relaxed); }) {}
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;
  ~ProgressGuard();

 private:
  static int ask(void* guard);

  Connection& connection_;
  std::function<bool()> stop_;
};

// Whether a failure is a statement that such a check (or sqlite3_interrupt) stopped.
bool is_interrupted(const SqliteError& error);

}  // namespace korvane::sql
