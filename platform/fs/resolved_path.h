// A file's path with every symbolic link on the way to it followed, whether or not the
// file itself exists: the parent directory is resolved (it must exist), then a symbolic
// link in the last component is followed the same way, link after link.
#pragma once

#include <expected>
#include <string>

namespace korvane::fs {

struct PathResolutionFailure {
  enum class Kind {
    kNulByte,             // the path holds a NUL byte
    kParentInaccessible,  // `directory` could not be resolved: `error` says why
    kNoFileName,          // the path ends in "/", "." or ".."
    kTooManyLinks,        // more than 40 links from `path` (ELOOP)
  };
  Kind kind = Kind::kNulByte;
  std::string directory;  // kParentInaccessible: the directory as it was named
  std::string path;       // kTooManyLinks: the path with its parent resolved
  int error = 0;          // kParentInaccessible: the system's reason
};

// The resolved path, relative paths taken from the working directory.
std::expected<std::string, PathResolutionFailure> resolve_file_path(const std::string& path);

}  // namespace korvane::fs
