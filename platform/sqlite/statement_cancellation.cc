#include "platform/sqlite/statement_cancellation.h"

#include <sqlite3.h>

namespace korvane::sql {

namespace {

int raised(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0; }

}  // namespace

StatementCancellation::StatementCancellation(Connection& conn, const std::atomic<bool>& cancel) : conn_(conn) {
  // SQLite only reads the flag through the pointer it is given.
  sqlite3_progress_handler(conn_.raw(), kStepsBetweenChecks, raised,
                           const_cast<void*>(static_cast<const void*>(&cancel)));
}

StatementCancellation::~StatementCancellation() { sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr); }

}  // namespace korvane::sql
