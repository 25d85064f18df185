/*
 * Finds the per-user home and cache directories from the given environment copy, and falls back to
 * the password database entry of the real user id when HOME is unset or empty.
 */
#include "platform/fs/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace korvane::fs {

std::optional<std::filesystem::path> home_dir(const process::Environment& environment) {
  if (const std::optional<std::string_view> home = environment.get("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the limit is indeterminate; 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_cache_dir(const process::Environment& environment) {
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules require, and the home-based default is
  // used.
  if (const std::optional<std::string_view> xdg = environment.get("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg);
  }
  std::optional<std::filesystem::path> home = home_dir(environment);
  if (!home) return std::nullopt;
  return *home / ".cache";
}

}  // namespace korvane::fs
