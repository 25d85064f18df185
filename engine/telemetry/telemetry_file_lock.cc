/*
 * Takes the two advisory locks a telemetry file's writers share, and phrases the failures they
 * report. lock_within takes the exclusive lock through the platform's deadline helper, while
 * lock_redaction_within polls for a one-byte write lock on its own. Both functions turn running
 * out of patience into ETIMEDOUT.
 */
#include "engine/telemetry/telemetry_file_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fs/deadline_lock.h"
#include "platform/fs/regular_file.h"

namespace korvane {

// The deadline is fixed once, before the first try; a timeout becomes ETIMEDOUT, and any other
// failure returns the system error the helper carried.
int lock_within(int fd, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto locked = fs::lock_fd_with_deadline(fd, deadline, std::chrono::milliseconds(1));
  if (locked) return 0;
  return locked.error().kind == fs::LockFailure::Kind::TimedOut ? ETIMEDOUT : locked.error().error.value();
}

int lock_redaction_within(int fd, std::chrono::milliseconds patience) {
  // A byte no record reaches: its lock is only ever the redaction's.
  constexpr off_t kRedactionByte = off_t{1} << 62;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int tries = 0;; ++tries) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kRedactionByte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    // EINTR is retried just like contention (EAGAIN, EACCES); any other error ends the wait at
    // once.
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    // The back-off grows slowly: tries 0–9 sleep 1 ms, try 50 sleeps 6 ms, and from try 190 on
    // every sleep is capped at 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + tries / 10, 20)));
  }
}

bool still_named(const std::string& path, const struct stat& status) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && fs::identity_of(named) == fs::identity_of(status);
}

std::string never_written_words(const std::string& what) {
  return "it is now " + what + ", which the engine never writes telemetry to";
}

std::string stayed_locked_words(std::chrono::milliseconds patience) {
  // Integer division truncates, so 30'000 ms reads "30 s" and 1'500 ms reads "1 s".
  return "it stayed locked by another process for " + std::to_string(patience.count() / 1000) + " s";
}

}  // namespace korvane
