// Extended attributes of an open file: small named values that belong to the file itself
// (its inode), so every name of the file reaches them and they go with the file when it
// is removed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::fs {

// The value of the attribute `name` (nothing when the file has none by that name), or the
// system's error (ENOTSUP/EOPNOTSUPP where the file system keeps no such attributes).
std::expected<std::optional<std::string>, int> read_attribute(int fd, const std::string& name);

// Sets the attribute; 0 or the system's error.
int write_attribute(int fd, const std::string& name, std::string_view value);

// Removes the attribute; 0 (also when there was none) or the system's error.
int remove_attribute(int fd, const std::string& name);

// Whether `error` says the file system keeps no extended attributes.
bool attributes_unsupported(int error);

}  // namespace korvane::fs
