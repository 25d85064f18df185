/*
 * Wraps the descriptor-based extended attribute calls, turning a missing attribute into an empty
 * result (read) or success (remove) and every other failure into an errno value.
 */
#include "platform/fs/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>

namespace korvane::fs {

std::expected<std::optional<std::string>, int> read_attribute(int fd, const std::string& name) {
  // The first call only asks for the size, and the second reads into a buffer of that size. If the
  // value grows in between, the read fails with ERANGE and the loop starts over. After 4 such
  // tries, ERANGE is returned.
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::optional<std::string>();
      return std::unexpected(errno);
    }
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return std::optional<std::string>(std::move(value));
    }
    if (errno == ENODATA) return std::optional<std::string>();
    if (errno != ERANGE) return std::unexpected(errno);  // ERANGE: it grew meanwhile
  }
  return std::unexpected(ERANGE);
}

int write_attribute(int fd, const std::string& name, std::string_view value) {
  return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int remove_attribute(int fd, const std::string& name) {
  // Removing an attribute that is already absent counts as success.
  if (::fremovexattr(fd, name.c_str()) == 0 || errno == ENODATA) return 0;
  return errno;
}

bool attributes_unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace korvane::fs
