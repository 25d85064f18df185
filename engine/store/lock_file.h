// What gives one engine exclusive use of a database file, whatever name reaches it:
// - the lock file, the canonical path with ".lock" appended, holding the holder's process
//   id in decimal (what a refused opener reports);
// - an exclusive flock on the database file itself, which follows the file (device and
//   inode) through hard links, symbolic links and a deleted lock file, across processes;
// - a table of the files held by this process's engines, consulted before any descriptor
//   on the database file is opened: closing a descriptor on a file drops every POSIX
//   record lock the process holds on it, SQLite's own locks included.
// Both locks belong to their open file descriptions (flock), so a stale lock file of a dead
// process does not block. A lock file stays on disk after close, except that an open that
// fails removes the lock file it created itself, or puts back what one that was there held;
// a file there larger than a lock file's content (4096 bytes) is never written. SQLite's locks are POSIX record locks,
// which do not conflict with flock on Linux. A child made by fork closes its copies of the
// locked descriptors at once (lock_file.cc), so it never keeps a file locked for its parent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine_error.h"
#include "platform/process/owning_process.h"

namespace korvane {

class LockFile {
 public:
  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();

  bool is_open() const { return lock_fd_ >= 0; }
  // Releases the database file, then the lock file. Runs after every SQLite connection of
  // the engine is closed. Both files stay on disk. In a child that inherited the lock
  // through fork, it only forgets the descriptors (closed there at the fork).
  void close() noexcept;
  // For an open that failed after taking the lock: removes the lock file when this open
  // created it (while it is still held, and only while its name still leads to it), or
  // puts back the content it had before this open wrote its pid, then closes. A refused
  // file's folder is left as it was.
  void close_after_failed_open() noexcept;

 private:
  friend OpenResult<LockFile> acquire_lock(const std::string& canonical_path);
  LockFile(int lock_fd, int database_fd, dev_t device, ino_t inode, std::string created_lock_path,
           std::optional<std::string> previous_content)
      : lock_fd_(lock_fd),
        database_fd_(database_fd),
        device_(device),
        inode_(inode),
        created_lock_path_(std::move(created_lock_path)),
        previous_content_(std::move(previous_content)) {}

  process::OwningProcess owner_;
  int lock_fd_ = -1;
  int database_fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string created_lock_path_;  // empty unless this open created the lock file
  // What a lock file that was there before held until this open wrote its pid (none when
  // this open created it, or when it was too large to keep, and so was not written).
  std::optional<std::string> previous_content_;
};

// Takes the lock file, then the database file (created empty when missing). A file held
// by an engine of this process, by any name, or by another process, gives DatabaseLocked
// with the holder's pid when it is known.
OpenResult<LockFile> acquire_lock(const std::string& canonical_path);

// Parses the holder pid stored in a lock file: white space trimmed at both ends, one
// leading "+" allowed, decimal digits only, at most the largest unsigned 32-bit value.
std::optional<uint32_t> parse_holder_pid(std::string_view text);

}  // namespace korvane
