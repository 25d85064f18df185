/*
 * Closes an owned descriptor once and leaves fd_ at -1, so a repeated reset does nothing.
 */
#include "platform/process/unique_fd.h"

#include <unistd.h>

namespace korvane::process {

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace korvane::process
