#include "engine/store/database_path.h"

#include "engine/store/database_file_check.h"
#include "platform/fs/resolved_path.h"

namespace korvane {

OpenResult<std::string> canonical_database_path(const std::string& path) {
  // SQLite's name for a private in-memory database; this engine keeps its data in a file.
  if (path == ":memory:") {
    return open_io("\":memory:\" names an in-memory database, but the engine is file-backed: give a file path");
  }
  // A symbolic link as the last component is followed, as SQLite itself follows it: every
  // name of one file must lead to the same lock file and the same "-wal" file.
  auto resolved = fs::resolve_file_path(path);
  if (resolved) return *resolved;
  const fs::PathResolutionFailure& failure = resolved.error();
  using Kind = fs::PathResolutionFailure::Kind;
  switch (failure.kind) {
    case Kind::kNulByte:
      return open_io("database parent directory is not accessible");
    case Kind::kParentInaccessible:
      return open_io(path_errno_failure("database parent directory is not accessible", failure.directory, failure.error));
    case Kind::kNoFileName:
      return open_io("database path has no file name");
    case Kind::kTooManyLinks:
      break;
  }
  return open_io(path_errno_failure("could not open database", failure.path, failure.error));
}

}  // namespace korvane
