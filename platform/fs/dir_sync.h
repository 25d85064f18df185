// Durability of directory entries: after a rename, the parent directory is synced so the
// new name survives a crash.
#pragma once

#include <filesystem>
#include <system_error>

namespace korvane::fs {

// Opens `dir` for reading and syncs it. Returns the error of the open or of the sync.
std::error_code sync_dir(const std::filesystem::path& dir);

// Syncs an open file's data and metadata; returns the error of fsync.
std::error_code sync_fd(int fd);

}  // namespace korvane::fs
