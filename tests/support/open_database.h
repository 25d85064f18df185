// Opens a database file the way the engine's open does up to the migrations: canonical
// path, lock file, the vector extension, the writer connection and its checks.
#pragma once

#include <string>

#include "engine/database_path.h"
#include "engine/lock_file.h"
#include "engine/sqlite_vec_extension.h"
#include "engine/writer_open.h"

namespace korvane::testing {

struct OpenedDatabase {
  LockFile lock;
  OpenedWriter opened;
};

inline OpenResult<OpenedDatabase> open_database(const std::string& path) {
  auto canonical = canonical_database_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  auto lock = acquire_lock(*canonical);
  if (!lock) return std::unexpected(lock.error());
  if (auto vec = register_sqlite_vec_extension(); !vec) return open_io(vec.error());
  auto opened = open_and_migrate_writer(*canonical);
  if (!opened) return std::unexpected(opened.error());
  return OpenedDatabase{std::move(*lock), std::move(*opened)};
}

}  // namespace korvane::testing
