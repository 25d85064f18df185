// A database file as the migration steps up to a version make it, then changed by another
// program's statements: the file a test of what an open accepts or refuses starts from.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/store/connection_setup.h"
#include "engine/store/sqlite_vec_extension.h"
#include "schema/migration_runner.h"

namespace korvane::testing {

// The steps up to `version` run on the file at `path` (the ones it lacks), then `change`;
// the connection stays open on it.
inline sql::Connection file_at(const std::string& path, uint32_t version, std::string_view change = {}) {
  EXPECT_TRUE(register_sqlite_vec_extension().has_value());
  auto conn = open_managed_connection(path);
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->execute_batch("PRAGMA synchronous = OFF;").has_value());  // quick to make
  EXPECT_TRUE(schema::migrate_with_event_sink(*conn, schema::migration_registry().first(version)).has_value());
  if (!change.empty()) {
    auto done = conn->execute_batch(change);
    EXPECT_TRUE(done.has_value()) << change << ": " << done.error().message;
  }
  return std::move(*conn);
}

}  // namespace korvane::testing
