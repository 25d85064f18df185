// Opens (or creates) a database file, migrates it and prints its schema version.
#include <cstdio>
#include <string>

#include "engine/store/database_path.h"
#include "engine/store/lock_file.h"
#include "engine/store/sqlite_vec_extension.h"
#include "engine/store/writer_open.h"

using namespace korvane;

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "korvane-demo.db";
  auto canonical = canonical_database_path(path);
  if (!canonical) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(canonical.error()).c_str());
    return 1;
  }
  auto lock = acquire_lock(*canonical);
  if (!lock) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(lock.error()).c_str());
    return 1;
  }
  if (auto vec = register_sqlite_vec_extension(); !vec) {
    std::fprintf(stderr, "open failed: %s\n", vec.error().c_str());
    return 1;
  }
  auto opened = open_and_migrate_writer(*canonical, process::Environment::capture());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(opened.error()).c_str());
    return 1;
  }
  std::printf("database %s\n", canonical->c_str());
  std::printf("schema version %u -> %u (%zu steps applied)\n", opened->migration.version_before,
              opened->migration.version_after, opened->migration.steps.size());
  auto vec_version = opened->writer.query_text("SELECT vec_version()");
  std::printf("sqlite %s, sqlite-vec %s\n", opened->writer.query_text("SELECT sqlite_version()")->value_or("?").c_str(),
              vec_version ? vec_version->value_or("?").c_str() : "?");
  return 0;
}
