/*
 * Flushes a directory or an open file to stable storage with fsync, retrying interrupted calls;
 * sync_dir opens the directory only for the sync and closes it afterwards.
 */
#include "platform/fs/dir_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::fs {

std::error_code sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result = sync_fd(fd);
  ::close(fd);
  return result;
}

std::error_code sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace korvane::fs
