#include "platform/fs/resolved_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::fs {

namespace {

using Failure = PathResolutionFailure;

// Splits a path into its components the way a path library does: empty components and
// "." after the first component are dropped; a leading "." is kept.
struct PathParts {
  bool absolute = false;
  std::vector<std::string> components;
};

PathParts split_path(const std::string& path) {
  PathParts parts;
  parts.absolute = !path.empty() && path.front() == '/';
  size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (!part.empty() && (part != "." || (first && !parts.absolute))) parts.components.push_back(part);
    first = false;
    pos = next + 1;
  }
  return parts;
}

// The parent directory of the path, "." when it has none or an empty one.
std::string parent_of(const PathParts& parts) {
  std::string parent;
  if (parts.absolute && !parts.components.empty()) parent.push_back('/');
  for (size_t i = 0; i + 1 < parts.components.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent.push_back('/');
    parent.append(parts.components[i]);
  }
  if (parent.empty()) parent.push_back('.');
  return parent;
}

// The resolved parent directory of `path` joined with its last component.
std::expected<std::string, Failure> resolve_parent(const std::string& path) {
  PathParts parts = split_path(path);
  const std::string parent = parent_of(parts);

  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(parent.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(Failure{Failure::Kind::kParentInaccessible, parent, {}, errno});

  if (parts.components.empty()) return std::unexpected(Failure{Failure::Kind::kNoFileName});
  const std::string& last = parts.components.back();
  if (last == ".." || last == ".") return std::unexpected(Failure{Failure::Kind::kNoFileName});

  std::string result = resolved.get();
  if (result.empty() || result.back() != '/') result += '/';
  result += last;
  return result;
}

// The target of a symbolic link at `path`, or nothing when `path` is not one.
std::optional<std::string> link_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

constexpr int kMaxLinks = 40;

}  // namespace

std::expected<std::string, PathResolutionFailure> resolve_file_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(Failure{Failure::Kind::kNulByte});
  auto result = resolve_parent(path);
  const std::string named = result ? *result : std::string();
  for (int links = 0; result; ++links) {
    std::optional<std::string> target = link_target(*result);
    if (!target) return result;
    if (links == kMaxLinks) return std::unexpected(Failure{Failure::Kind::kTooManyLinks, {}, named, ELOOP});
    const std::string directory = result->substr(0, result->rfind('/') + 1);
    result = resolve_parent(target->front() == '/' ? *target : directory + *target);
  }
  return result;
}

}  // namespace korvane::fs
