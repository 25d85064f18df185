// An erasure that the caller's interruption (Ctrl-C) stops before it commits. The erasure
// runs on a helper thread, where it takes the writer lock, while the calling thread waits
// and asks the interruption every poll interval. The calling thread holds the projection
// runtime's commit hold while it waits (the erasure's pause, taken before): asking the
// interruption may run the caller's signal handlers, and a handler that calls the engine
// for that hold (configure_projections, transition, another erasure) is refused at once
// (Engine::lock_held_by_this_thread), while calls that need only the writer wait for the
// helper. An interruption before the commit raises the erasure's cancellation flag: the
// writer connection's running statement stops at its next look at the flag, the
// transaction rolls back, and the erasure ends with InterruptedError, leaving the file as
// it was. Once the transaction has committed, the erasure runs to its end (completion at
// rest included) and its outcome stands: an interruption requested after the commit, or
// too late to stop it, is told so (time::Interruption::mark_committed), and its caller
// reports the interruption together with that outcome.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/engine_error.h"
#include "engine/store/deferred_transaction.h"
#include "platform/sqlite/progress_guard.h"
#include "platform/time/interruption.h"

namespace korvane {

struct ErasureCancellation {
  std::atomic<bool> requested{false};  // raised by the waiting thread
  std::atomic<bool> committed{false};  // raised by the erasure once its transaction committed
};

// Runs `work(cancellation)` on a helper thread and waits for it as described above. The
// work returns InterruptedError when it stopped because the flag was raised. An exception
// escaping the work is thrown again on the calling thread.
template <class T>
Result<T> run_interruptible_erasure(const time::Interruption& interruption,
                                    const std::function<Result<T>(ErasureCancellation&)>& work) {
  ErasureCancellation cancellation;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<T>> outcome;
  std::exception_ptr fault;
  std::thread helper([&] {
    std::optional<Result<T>> local;
    std::exception_ptr local_fault;
    try {
      local.emplace(work(cancellation));
    } catch (...) {
      local_fault = std::current_exception();
    }
    std::lock_guard lock(mutex);
    outcome = std::move(local);
    fault = local_fault;
    finished.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    while (!outcome && !fault) {
      if (finished.wait_for(lock, time::Interruption::kPollInterval, [&] { return outcome || fault; })) break;
      if (interruption.was_requested()) continue;  // asked once it has answered true
      lock.unlock();
      // After the commit the flag no longer stops anything; the interruption is still
      // asked, so that a signal arriving then is taken here and reported with the outcome.
      if (interruption.requested()) cancellation.requested.store(true);
      lock.lock();
    }
  }
  helper.join();
  if (fault) std::rethrow_exception(fault);
  if (interruption.was_requested() && cancellation.committed.load()) interruption.mark_committed();
  return std::move(*outcome);
}

// run_deferred_transaction with the connection's statements stopped once the flag is
// raised: then the transaction is rolled back and InterruptedError comes back. A commit
// raises `committed`.
template <class T, class Body>
Result<T> run_cancellable_transaction(sql::Connection& conn, ErasureCancellation& cancellation, Body&& body) {
  Result<T> done = [&] {
    const sql::ProgressGuard stops(conn, cancellation.requested);
    return run_deferred_transaction<T>(conn, std::forward<Body>(body));
  }();
  if (done) {
    cancellation.committed.store(true);
    return done;
  }
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  if (cancellation.requested.load()) return fail(ErrorCode::InterruptedError);
  return done;
}

}  // namespace korvane
