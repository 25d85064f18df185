/*
 * Opens paths as regular files only and checks the type twice. The first check is a stat before
 * the open, so a device or FIFO is refused without ever being opened. The second is an fstat on
 * the opened descriptor. A refusal carries either an errno or the type bits of what was found. The
 * read and write helpers loop over short transfers and EINTR, and read_file_start combines the
 * opener with positional reads.
 */
#include "platform/fs/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::fs {

FileIdentity identity_of(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

std::expected<OpenedFile, RegularFileRefusal> open_regular_file(const std::string& path, int flags, mode_t mode) {
  // An embedded NUL would silently cut the C string short, so such a path is refused as EINVAL.
  if (path.find('\0') != std::string::npos) return std::unexpected(RegularFileRefusal{EINVAL, 0});
  // The type first, from a stat that never opens anything: opening a device can act on it.
  struct stat named {};
  // A failed stat is not an error here: the open reports it, or creates the file when flags ask
  // for O_CREAT.
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    return std::unexpected(RegularFileRefusal{0, static_cast<mode_t>(named.st_mode & S_IFMT)});
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(RegularFileRefusal{errno, 0});
  OpenedFile opened{process::UniqueFd(fd), {}};
  if (::fstat(fd, &opened.status) != 0) return std::unexpected(RegularFileRefusal{errno, 0});
  // Catches a non-regular file swapped in at the path between the stat and the open.
  if (!S_ISREG(opened.status.st_mode)) {
    return std::unexpected(RegularFileRefusal{0, static_cast<mode_t>(opened.status.st_mode & S_IFMT)});
  }
  return opened;
}

std::string_view file_type_words(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO (named pipe)";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a file of an unknown type";
  }
}

WriteOutcome write_fully(int fd, std::string_view bytes) {
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
      return outcome;
    }
    // A zero-byte write would otherwise loop forever; it is reported as ENOSPC.
    if (n == 0) {  // a regular file that takes nothing more: the disk is full
      outcome.error = ENOSPC;
      return outcome;
    }
    outcome.written += static_cast<size_t>(n);
  }
  return outcome;
}

std::expected<size_t, int> read_at(int fd, char* buffer, size_t count, off_t offset) {
  while (true) {
    const ssize_t n = ::pread(fd, buffer, count, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::string, int> read_file_start(const std::string& path, size_t count) {
  auto opened = open_regular_file(path, O_RDONLY);
  // A type refusal has error 0, which is reported as EINVAL.
  if (!opened) return std::unexpected(opened.error().error != 0 ? opened.error().error : EINVAL);
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    // Each pread starts at the count already read, e.g. count 100 on a 40-byte file reads 40, then
    // 0, and the result is resized to 40.
    auto read = read_at(opened->fd.get(), bytes.data() + got, count - got, static_cast<off_t>(got));
    if (!read) return std::unexpected(read.error());
    if (*read == 0) break;
    got += *read;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace korvane::fs
