// Regular files opened without ever waiting for a peer: a path that names a FIFO, a
// device, a socket or a directory is refused by its type before it is opened, and the
// open itself cannot block (O_NONBLOCK, checked again with fstat afterwards, so a path
// swapped in between is refused too).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/process/unique_fd.h"

namespace korvane::fs {

// Which file a descriptor or path names: two names of one file have the same identity.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

struct OpenedFile {
  process::UniqueFd fd;
  struct stat status {};
};

// Why a path could not be opened as a regular file: the system's error, or (with `error`
// 0) the type bits of what the path names instead.
struct RegularFileRefusal {
  int error = 0;
  mode_t type = 0;
};

// Opens `path` (symbolic links followed) with `flags` plus O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC, and `mode` when it creates the file.
std::expected<OpenedFile, RegularFileRefusal> open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// "a directory", "a FIFO (named pipe)", "a character device", "a block device", "a
// socket", ... for the type bits of a stat.
std::string_view file_type_words(mode_t type);

// What a write at the end of a file did: the bytes written before it stopped, and the
// system's error (0 when every byte was written).
struct WriteOutcome {
  size_t written = 0;
  int error = 0;
};
// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
WriteOutcome write_fully(int fd, std::string_view bytes);

// Reads up to `count` bytes at `offset`, retrying interruptions; the number read (0 at
// the end of the file) or the system's error.
std::expected<size_t, int> read_at(int fd, char* buffer, size_t count, off_t offset);

// The first `count` bytes of the regular file at `path` (all of it when it is shorter),
// opened as open_regular_file opens it. The error is the system's (EINVAL for a path that
// names no regular file).
std::expected<std::string, int> read_file_start(const std::string& path, size_t count);

}  // namespace korvane::fs
