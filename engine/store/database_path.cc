#include "engine/store/database_path.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvane {

namespace {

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

}  // namespace

OpenResult<std::string> canonical_database_path(const std::string& path) {
  // SQLite's name for a private in-memory database; this engine keeps its data in a file.
  if (path == ":memory:") {
    return open_io("\":memory:\" names an in-memory database, but the engine is file-backed: give a file path");
  }
  PathParts parts = split_path(path);
  const std::string parent = parent_of(parts);

  if (parent.find('\0') != std::string::npos) return open_io("database parent directory is not accessible");
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(parent.c_str(), nullptr), &std::free);
  if (!resolved) return open_io("database parent directory is not accessible");

  if (parts.components.empty()) return open_io("database path has no file name");
  const std::string& last = parts.components.back();
  if (last == ".." || last == ".") return open_io("database path has no file name");

  std::string result = resolved.get();
  if (result.empty() || result.back() != '/') result += '/';
  result += last;
  return result;
}

}  // namespace korvane
