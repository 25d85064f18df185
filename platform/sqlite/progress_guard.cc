/*
 * Installs a progress handler on the guard's connection for as long as the guard lives, and turns
 * the `stop` check into SQLite's answer, where nonzero ends the running statement. A guard built
 * on a connection without a handle installs nothing, and its destructor removes nothing.
 */
#include "platform/sqlite/progress_guard.h"

#include <sqlite3.h>

namespace korvane::sql {

ProgressGuard::ProgressGuard(Connection& connection, std::function<bool()> stop)
    : connection_(connection), stop_(std::move(stop)) {
  // The guard's own address is the handler's argument, so the guard must stay where it was built
  // while the handler is installed.
  if (connection_.raw() != nullptr) sqlite3_progress_handler(connection_.raw(), kStepsPerCheck, &ProgressGuard::ask, this);
}

ProgressGuard::~ProgressGuard() {
  // A step count of 0 with no callback removes the handler, so later work on the connection runs
  // unchecked.
  if (connection_.raw() != nullptr) sqlite3_progress_handler(connection_.raw(), 0, nullptr, nullptr);
}

int ProgressGuard::ask(void* guard) {
  const auto* self = static_cast<const ProgressGuard*>(guard);
  try {
    return self->stop_() ? 1 : 0;
  } catch (...) {
    return 1;  // nothing may unwind through SQLite: a check that fails stops the statement
  }
}

// The low byte of an extended result code is its primary code, so this matches whether extended
// result codes are on or off.
bool is_interrupted(const SqliteError& error) { return (error.code & 0xFF) == SQLITE_INTERRUPT; }

}  // namespace korvane::sql
