#include "engine/telemetry/telemetry_file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fs/regular_file.h"

namespace korvane {

int lock_within(int fd, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::microseconds(200);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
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
  return "it stayed locked by another process for " + std::to_string(patience.count() / 1000) + " s";
}

}  // namespace korvane
