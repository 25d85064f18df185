// Opens (or creates) a database file, migrates it and prints its schema version.
#include <cstdio>
#include <string>

#include "engine/store/writer_open.h"

using namespace korvane;

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "korvane-demo.db";
  auto locked = lock_and_open_writer(path, process::Environment::capture());
  if (!locked) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(locked.error()).c_str());
    return 1;
  }
  const OpenedWriter& opened = locked->opened;
  std::printf("database %s\n", locked->canonical_path.c_str());
  std::printf("schema version %u -> %u (%zu steps applied)\n", opened.migration.version_before,
              opened.migration.version_after, opened.migration.steps.size());
  auto& writer = locked->opened.writer;
  auto vec_version = writer.query_text("SELECT vec_version()");
  std::printf("sqlite %s, sqlite-vec %s\n", writer.query_text("SELECT sqlite_version()")->value_or("?").c_str(),
              vec_version ? vec_version->value_or("?").c_str() : "?");
  // The open went through: the writer closes, then the lock is released and its file stays.
  LockFile lock = std::move(locked->lock);
  locked->opened.writer = sql::Connection();
  return 0;
}
