/*
 * Decides whether the write-ahead log left after a close's final truncating checkpoint must be
 * reported, and builds the storage error that says so. It takes the log's size from stat, then the
 * checkpoint's outcome and whether an erasure's pages are in the log. The text says either that
 * every row reached the database file but the log was not truncated, or that rows are safe only in
 * the log, which it then fsyncs.
 */
#include "engine/store/log_at_close.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "embedder-api/embedder_error.h"
#include "engine/store/storage_failure.h"

namespace korvane {

namespace {

// The log's size, 0 when it is absent.
uint64_t log_size(const std::string& wal_path) {
  struct stat info {};
  // Any stat failure counts as an absent log, so the close then reports nothing.
  if (::stat(wal_path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

// Flushes the log to the disk; the errno of a failure, else 0.
int flush_log(const std::string& wal_path) {
  const int fd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The errno is captured before close, so closing the descriptor cannot overwrite it.
  const int failed = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  return failed;
}

}  // namespace

std::optional<EngineError> log_left_at_close(const std::string& database_path,
                                             const sql::SqlResult<WalCheckpointCounts>& final_checkpoint,
                                             bool erased_pages_in_log) {
  const std::string wal_path = database_path + "-wal";
  const uint64_t size = log_size(wal_path);
  if (size == 0) return std::nullopt;
  // busy is read only from a successful result; a failed checkpoint leaves it false and always
  // goes on to the error text.
  const bool busy = final_checkpoint && final_checkpoint->busy;
  if (final_checkpoint && !busy) return std::nullopt;  // truncated: what is left is SQLite's to remove
  if (busy && !erased_pages_in_log) return std::nullopt;

  std::string condition;
  // Only the truncation failed: every frame had reached the database file, and was synced.
  bool merged = false;
  if (!final_checkpoint) {
    const sql::SqliteError& error = final_checkpoint.error();
    condition = storage_condition(error, database_path, error.system_errno);
    // Only SQLITE_IOERR_TRUNCATE means every frame reached the database file; any other failure
    // leaves rows only in the log, which is then flushed.
    merged = error.code == SQLITE_IOERR_TRUNCATE;
  } else {
    condition = "another program holds the database " + quote_escaped(database_path) + " open";
  }

  std::string text = "the engine was closed, but its write-ahead log could not be merged into the database and "
                     "removed: " +
                     condition + ". ";
  if (merged) {
    text += "Every row is in the database file, but " + quote_escaped(wal_path) + " still holds " +
            std::to_string(size) + " bytes of their pages";
    if (erased_pages_in_log) text += ", among them those of an erasure, readable there until the log goes";
  } else {
    text += "The rows written since the last checkpoint are safe only in " + quote_escaped(wal_path) + " (" +
            std::to_string(size) + " bytes)";
    if (erased_pages_in_log) text += ", which also holds the pages of an erasure, readable there until it is merged";
    text += ": keep it beside the database";
    if (const int failed = flush_log(wal_path); failed != 0) {
      text += " (it could not be flushed to the disk either: " + std::generic_category().message(failed) +
              ", so a power failure may lose them)";
    }
  }
  text += ". The next open of the database merges the log into it and removes it";
  // A busy checkpoint points at the other program's hold; a failed one points at the disk.
  text += busy ? ", once that program has let go of the file." : ", once the disk can be written again.";
  return EngineError::storage(std::move(text));
}

}  // namespace korvane
