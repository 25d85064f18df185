// The per-user directories of the platform (XDG rules on Linux), from a copy of the
// environment (platform/process/environment.h).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/process/environment.h"

namespace korvane::fs {

// The home directory: HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir(const process::Environment& environment);

// The per-user cache directory: XDG_CACHE_HOME when it is an absolute path, else
// home_dir()/.cache; none when there is no home directory either.
std::optional<std::filesystem::path> user_cache_dir(const process::Environment& environment);

}  // namespace korvane::fs
