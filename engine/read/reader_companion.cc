/*
 * Runs one function at a time on a thread of its own against a second connection, handing it over
 * through a mutex-guarded slot. run stores the piece and sets busy_. The loop wakes, takes the
 * piece, runs it, rolls back any transaction it left open, then clears busy_. finish blocks until
 * busy_ clears and reports whether the piece threw. The destructor sets stopping_, joins the
 * thread and closes the connection.
 */
#include "engine/read/reader_companion.h"

#include "engine/observe/statement_profiling.h"
#include "platform/sync/thread_name.h"

namespace korvane {

std::unique_ptr<ReaderCompanion> ReaderCompanion::start(sql::Connection connection, std::string name) {
  std::unique_ptr<ReaderCompanion> companion(new ReaderCompanion(std::move(connection)));
  try {
    // The thread keeps a raw pointer, which holds because the companion sits behind a unique_ptr
    // at a fixed address. If the thread cannot start, the companion is destroyed with thread_ not
    // joinable and start returns null.
    companion->thread_ = std::thread([raw = companion.get(), name = std::move(name)] { raw->loop(name); });
  } catch (...) {
    return nullptr;
  }
  return companion;
}

ReaderCompanion::~ReaderCompanion() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  lifecycle::remove_profile_callback(connection_);
  connection_.close();
}

void ReaderCompanion::run(std::function<void(sql::Connection&)> piece) {
  std::lock_guard lock(mutex_);
  piece_ = std::move(piece);
  busy_ = true;
  // faulted_ is reset on each handover, so finish reports only this piece.
  faulted_ = false;
  changed_.notify_all();
}

bool ReaderCompanion::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  return !faulted_;
}

void ReaderCompanion::loop(const std::string& name) {
  sync::name_this_thread(name);
  while (true) {
    std::function<void(sql::Connection&)> piece;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || busy_; });
      // busy_ wins over stopping_, so a piece handed over before destruction still runs before the
      // thread exits.
      if (!busy_) return;  // stopping, nothing in hand
      piece = std::move(piece_);
    }
    bool faulted = false;
    try {
      piece(connection_);
    } catch (...) {
      faulted = true;
    }
    piece = nullptr;  // what the piece holds ends before its caller is told
    // The rollback happens before busy_ clears, so the caller's finish returns only once the
    // connection is outside any transaction.
    if (connection_.in_transaction()) (void)connection_.execute_batch("ROLLBACK");
    std::lock_guard lock(mutex_);
    busy_ = false;
    faulted_ = faulted;
    changed_.notify_all();
  }
}

}  // namespace korvane
