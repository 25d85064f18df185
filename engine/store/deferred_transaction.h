// The one-transaction shape of transitions, erasure and purge: "BEGIN DEFERRED" on the
// writer, the work, "COMMIT"; every failure rolls back. A deferred transaction reads
// first and upgrades to a write later, so another connection's commit in between (a
// projection commit) makes the upgrade fail with SQLITE_BUSY_SNAPSHOT; the transaction
// is then rolled back and run again from the start, a bounded number of times. So is a
// plain SQLITE_BUSY: SQLite does not wait for the write lock when a transaction that
// already reads asks for it, so a short pause precedes the next attempt.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include "engine/engine_error.h"
#include "engine/store/storage_failure.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// A failure inside the transaction: an engine error returned as is, or an SQLite
// failure (StorageError that says its cause, or a retry when it is a stale snapshot).
using TxFailure = std::variant<EngineError, sql::SqliteError>;

template <class T>
using TxResult = std::expected<T, TxFailure>;

inline std::unexpected<TxFailure> tx_fail(EngineError error) { return std::unexpected(TxFailure(std::move(error))); }
inline std::unexpected<TxFailure> tx_fail(sql::SqliteError error) { return std::unexpected(TxFailure(std::move(error))); }

inline constexpr int kDeferredTransactionAttempts = 8;

inline void pause_before_retry(const sql::SqliteError& error, int attempt) {
  if (error.code == SQLITE_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
}

inline bool is_stale_snapshot(const sql::SqliteError& error) {
  return error.code == SQLITE_BUSY_SNAPSHOT || error.code == SQLITE_BUSY;
}

// Runs `body(conn)` (returning TxResult<T>) inside one deferred transaction and commits.
// The body must be safe to run again: it may only change the database.
template <class T, class Body>
Result<T> run_deferred_transaction(sql::Connection& conn, Body&& body) {
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= kDeferredTransactionAttempts;
    auto tx = sql::Transaction::begin(conn, "BEGIN DEFERRED");
    if (!tx) return fail_storage(tx.error(), conn);
    TxResult<T> outcome = body(conn);
    if (outcome) {
      auto committed = tx->commit();
      if (committed) {
        if constexpr (std::is_void_v<T>) {
          return {};
        } else {
          return std::move(*outcome);
        }
      }
      tx->rollback();
      if (!last && is_stale_snapshot(committed.error())) {
        pause_before_retry(committed.error(), attempt);
        continue;
      }
      return fail_storage(committed.error(), conn);
    }
    tx->rollback();
    if (auto* engine_error = std::get_if<EngineError>(&outcome.error())) return fail(std::move(*engine_error));
    const auto& sqlite_error = std::get<sql::SqliteError>(outcome.error());
    if (!last && is_stale_snapshot(sqlite_error)) {
      pause_before_retry(sqlite_error, attempt);
      continue;
    }
    return fail_storage(sqlite_error, conn);
  }
}

}  // namespace korvane
