// The lock file that gives one engine exclusive use of a database: the canonical path
// with ".lock" appended, holding the holder's process id in decimal. The lock belongs
// to the open file description (flock), so a second open in the same process is
// refused too, and a stale file of a dead process does not block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_error.h"

namespace korvane {

class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();

  bool is_open() const { return fd_ >= 0; }
  // Closes the handle, which releases the lock. The file stays on disk.
  void close() noexcept;

 private:
  int fd_ = -1;
};

OpenResult<LockFile> acquire_lock(const std::string& canonical_path);

// Parses the holder pid stored in a lock file: white space trimmed at both ends, one
// leading "+" allowed, decimal digits only, at most the largest unsigned 32-bit value.
std::optional<uint32_t> parse_holder_pid(std::string_view text);

}  // namespace korvane
