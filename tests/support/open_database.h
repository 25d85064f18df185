// Opens a database file the way the engine's open does up to the migrations: canonical
// path, lock file, the vector extension, the writer connection and its checks.
#pragma once

#include <string>

#include "engine/store/writer_open.h"

namespace korvane::testing {

struct OpenedDatabase {
  LockFile lock;
  OpenedWriter opened;
};

inline OpenResult<OpenedDatabase> open_database(const std::string& path) {
  auto locked = lock_and_open_writer(path, process::Environment::capture());
  if (!locked) return std::unexpected(locked.error());
  return OpenedDatabase{std::move(locked->lock), std::move(locked->opened)};
}

}  // namespace korvane::testing
