#include "engine/engine.h"

#include "engine/store/log_at_close.h"
#include "engine/store/moved_database.h"
#include "engine/store/storage_failure.h"
#include "engine/store/vector_table_damage.h"

namespace korvane {

Engine::~Engine() { (void)close(); }

Result<void> Engine::close() {
  // Inherited through fork: nothing here is this process's to stop or release.
  if (!belongs_to_this_process()) return {};
  if (lock_held_by_this_thread() != nullptr) {
    // Inside one of this engine's calls on this thread (a signal handler): the locks it
    // holds are the ones close must wait for. That call stops at its next look and closes.
    closing_.store(true);
    close_deferred_.store(true);
    return {};
  }
  std::lock_guard closing_guard(close_mutex_);
  // 1. From here on every operation that touches the database fails with ClosingError.
  closing_.store(true);

  // 2-5. The projection runtime: shutdown flag, job queue, dispatcher, then workers.
  if (projection_) projection_->stop();

  // 6. Readers: a shutdown request to every reader thread, then joins.
  if (readers_) readers_->shutdown();

  // 7. Writer: once no erasure is completing, remove its profile hook, then close it.
  // SQLite does not merge the log into a database file that was moved or deleted while
  // open: close then says so.
  // Every other connection of the engine has closed: the writer merges the log into the
  // database and truncates it, so that close knows whether it could (SQLite's own merge
  // on closing the connection says nothing).
  std::optional<EngineError> moved;
  std::optional<sql::SqlResult<WalCheckpointCounts>> final_checkpoint;
  {
    std::unique_lock lock(*writer_mutex_);
    // An erasure that has committed completes at rest first: its rows are gone, and what
    // it still owes (the telemetry redaction, the log's truncation) is done now.
    erasure_completed_.wait(lock, [this] { return erasures_completing_ == 0; });
    if (writer_) {
      if (!database_in_place(*writer_)) {
        moved = moved_at_close(*writer_);
      } else {
        final_checkpoint = checkpoint_truncate(*writer_);
      }
      lifecycle::remove_profile_callback(*writer_);
      writer_.reset();
    }
  }

  // 8. Profile contexts: no connection refers to them any more.
  {
    std::lock_guard lock(profile_contexts_.mutex);
    profile_contexts_.contexts.clear();
  }

  // 9. Lock file: released last, after every engine thread has ended; it stays on disk.
  {
    std::lock_guard lock(lock_mutex_);
    lock_file_.close();
  }
  if (moved) return fail(std::move(*moved));
  if (final_checkpoint) {
    if (auto left = log_left_at_close(path_, *final_checkpoint, erased_pages_in_log_.load())) {
      return fail(std::move(*left));
    }
  }
  return {};
}

Engine::ErasureCompletion::ErasureCompletion(Engine& engine) : engine_(engine) { ++engine_.erasures_completing_; }

Engine::ErasureCompletion::~ErasureCompletion() {
  {
    std::lock_guard lock(*engine_.writer_mutex_);
    --engine_.erasures_completing_;
  }
  engine_.erasure_completed_.notify_all();
}

Engine::DeferredCloseScope::~DeferredCloseScope() {
  // The flag stays set: every call in progress stops, and whichever gets here first with
  // no lock held closes (the others find the engine closed, or wait for that close).
  if (engine_.close_deferred_.load() && engine_.lock_held_by_this_thread() == nullptr) (void)engine_.close();
}

const char* Engine::lock_held_by_this_thread() const {
  if (const char* held = sync::held_by_this_thread(writer_mutex_.get())) return held;
  if (projection_) {
    if (const char* held = sync::held_by_this_thread(&projection_->shared()->commit_lock)) return held;
  }
  return nullptr;
}

Result<void> Engine::refuse_if_held_here(const void* lock) {
  const char* held = sync::held_by_this_thread(lock);
  if (held == nullptr) return {};
  return fail(EngineError::with_detail(
      ErrorCode::OverloadedError,
      std::string("the engine was called again on a thread that is inside one of its calls, which holds its ") +
          held +
          " (a signal handler runs inside such a call while it waits): the call cannot wait for its own "
          "thread, so it is refused. A signal handler should raise instead (as the one of Ctrl-C does), "
          "or leave the engine to the code that runs once the interrupted call has returned"));
}

Result<Engine::WriterLock> Engine::lock_writer() {
  if (auto free = refuse_if_held_here(writer_mutex_.get()); !free) return std::unexpected(free.error());
  return WriterLock(*writer_mutex_);
}

Result<void> Engine::writer_ready_for_change() {
  if (!writer_) return fail(ErrorCode::ClosingError);
  return database_in_place(*writer_);
}

Result<void> Engine::set_profiling(bool enabled) {
  profiling_enabled_->store(enabled);
  return {};
}

void Engine::emit_sqlite_internal_error(const sql::SqliteError& error) const {
  if (error.code == sql::SqliteError::kNotSqlite) return;
  subscribers_->dispatch(lifecycle::LifecycleEvent{sqlite_code_name(error.code), lifecycle::EventSurface::Error,
                                                   lifecycle::EventPhase::Failed, lifecycle::EventSource::Sqlite});
}

EngineError Engine::read_storage_failure(const sql::SqliteError& error) const {
  emit_sqlite_internal_error(error);
  if (auto damage = vector_table_damage(error, path_)) return std::move(*damage);
  // The reader's connection stays on its own thread: the cause is told from the SQLite
  // error, which carries the system's reason behind an I/O error.
  return EngineError::storage(read_failure_cause(error, path_));
}

std::optional<std::string> Engine::dense_disabled_reason() const {
  std::lock_guard lock(dense_disabled_reason_mutex_);
  return dense_disabled_reason_;
}

}  // namespace korvane
