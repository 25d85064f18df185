// An exclusive advisory lock on a whole file (flock, per open file description, so two
// opens in one process exclude each other too), taken with a deadline: the lock is tried
// at once and then every poll interval until the deadline passes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

namespace korvane::fs {

// Holds the open lock file and its lock; unlocks (ignoring failures) and closes on drop.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }
  void release() noexcept;

 private:
  int fd_ = -1;
};

struct LockFailure {
  enum class Kind { Open, TimedOut, Lock, Cancelled };
  Kind kind;
  std::error_code error;  // for Open and Lock
};

// Locks the open file `fd`, trying until `deadline`; a deadline already past means a
// single try. Between two tries `cancelled` (when given) is asked; once it answers true
// the wait ends with Cancelled. The lock stays with the descriptor's open file.
std::expected<void, LockFailure> lock_fd_with_deadline(int fd, std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::milliseconds poll_interval,
                                                       const std::function<bool()>& cancelled = {});

// Opens (creating, mode 0666 before the umask) `lock_path` for reading and writing and
// locks it as lock_fd_with_deadline does.
std::expected<HeldLock, LockFailure> lock_with_deadline(const std::filesystem::path& lock_path,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::milliseconds poll_interval,
                                                        const std::function<bool()>& cancelled = {});

}  // namespace korvane::fs
