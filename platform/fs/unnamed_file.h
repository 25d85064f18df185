// A file made without a name in a folder (O_TMPFILE) and given one later: until then a
// crash leaves nothing behind, and whatever stands at the name was never this file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "platform/process/unique_fd.h"

namespace korvane::fs {

// A new empty file without a name in `folder`, open for reading and writing, or the
// system's error (EOPNOTSUPP, EISDIR or EINVAL where the file system cannot make one).
std::expected<process::UniqueFd, int> create_unnamed_file(const std::string& folder, mode_t mode);

// Whether `error` of create_unnamed_file says the file system makes no unnamed files.
bool unnamed_files_unsupported(int error);

// Gives the unnamed file `fd` the name `path`; 0 or the system's error (EEXIST when
// something stands there: it is never replaced).
int name_unnamed_file(int fd, const std::string& path);

}  // namespace korvane::fs
