// The per-user directories of the platform (XDG rules on Linux).
#pragma once

#include <filesystem>
#include <optional>

namespace korvane::fs {

// The home directory: $HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// The per-user cache directory: $XDG_CACHE_HOME when it is an absolute path, else
// home_dir()/.cache; none when there is no home directory either.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace korvane::fs
