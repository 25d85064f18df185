/*
 * Fills a string of the asked length from getrandom. It loops because one call may return fewer
 * bytes than asked, and it retries on EINTR. A count of zero gives an empty string.
 */
#include "platform/random/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace korvane::random {

std::expected<std::string, int> random_bytes(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    filled += static_cast<size_t>(got);
  }
  return bytes;
}

}  // namespace korvane::random
