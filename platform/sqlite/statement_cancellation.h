// Stops the statements of one connection once a flag is raised. While a scope lives,
// SQLite asks the flag every few hundred virtual-machine steps of any statement that runs
// on the connection (the statements a full-text index runs for its own pages included),
// and a raised flag makes the running statement fail with SQLITE_INTERRUPT. The flag may
// be raised from any thread; the scope is made and ended on the thread that uses the
// connection.
#pragma once

#include <atomic>

#include "platform/sqlite/connection.h"

namespace korvane::sql {

class StatementCancellation {
 public:
  // Virtual-machine steps between two looks at the flag.
  static constexpr int kStepsBetweenChecks = 256;

  StatementCancellation(Connection& conn, const std::atomic<bool>& cancel);
  ~StatementCancellation();
  StatementCancellation(const StatementCancellation&) = delete;
  StatementCancellation& operator=(const StatementCancellation&) = delete;

 private:
  Connection& conn_;
};

}  // namespace korvane::sql
