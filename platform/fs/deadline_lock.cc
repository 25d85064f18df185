/*
 * Takes exclusive flock locks by repeating a non-blocking try until a deadline, so the loop rather
 * than the kernel decides how long to wait. HeldLock owns the lock file's descriptor and unlocks
 * and closes it when it is dropped, released or moved onto. lock_with_deadline hands the
 * descriptor to a HeldLock before the first try, so every failure path closes the file.
 */
#include "platform/fs/deadline_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korvane::fs {

// Drops its own lock first; the self-move check keeps it from releasing the lock it would then
// keep.
HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HeldLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, LockFailure> lock_fd_with_deadline(int fd, std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::milliseconds poll_interval,
                                                       const std::function<bool()>& cancelled) {
  for (;;) {
    // LOCK_NB makes a busy lock fail at once with EWOULDBLOCK instead of blocking past the
    // deadline.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(LockFailure{LockFailure::Kind::Lock, {errno, std::generic_category()}});
    }
    // The deadline is checked only after a failed try, so a deadline already past still gets
    // exactly one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(LockFailure{LockFailure::Kind::TimedOut, {}});
    }
    // Asked only while the lock is busy and time remains, once per poll interval.
    if (cancelled && cancelled()) return std::unexpected(LockFailure{LockFailure::Kind::Cancelled, {}});
    std::this_thread::sleep_for(poll_interval);
  }
}

std::expected<HeldLock, LockFailure> lock_with_deadline(const std::filesystem::path& lock_path,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::milliseconds poll_interval,
                                                        const std::function<bool()>& cancelled) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(LockFailure{LockFailure::Kind::Open, {errno, std::generic_category()}});
  }
  // Owned from here, so the open file is closed if locking fails.
  HeldLock held(fd);
  if (auto locked = lock_fd_with_deadline(fd, deadline, poll_interval, cancelled); !locked) {
    return std::unexpected(locked.error());
  }
  return held;
}

}  // namespace korvane::fs
