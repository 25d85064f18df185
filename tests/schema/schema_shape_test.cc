/*
 * Checks how check_schema_shape and versions_of_shape judge a database file against the tables,
 * columns and indexes korvane's schema steps make. Each case builds a file with file_at at a given
 * version, with extra SQL applied. It then compares the reported ShapeMismatch, or its absence,
 * with what that SQL did. The outer expected carries a failure to inspect the file, and the inner
 * optional is empty when the file fits. versions_of_shape is checked to return a low..high range
 * that holds the file's true version, and no range for a foreign file.
 */
#include "schema/schema_shape.h"

#include <gtest/gtest.h>

#include "support/migrated_file.h"
#include "support/test_support.h"

namespace korvane::schema {
namespace {

using testing::file_at;
using testing::TempDir;

TEST(SchemaShape, AFileMatchesWhatTheStepsUpToItsVersionCreate) {
  // One file per case: the version its steps are run to, SQL run on top of them, and the tables
  // and other differences expected in the mismatch.
  struct Case {
    const char* name;
    uint32_t version;
    std::string_view change;
    std::vector<std::string> missing;
    std::vector<std::string> other;
  };
  // The first four cases expect no mismatch: older versions fit their own steps, and a foreign
  // table, column or view that cannot be read is tolerated.
  const Case cases[] = {
      {"as the steps made it", kSupportedSchemaVersion, "", {}, {}},
      {"before the node index was made anew", 10, "", {}, {}},
      {"before the edges were made anew", 22, "", {}, {}},
      {"with a table and a column of another program's", kSupportedSchemaVersion,
       "CREATE TABLE mine(x); ALTER TABLE canonical_nodes ADD COLUMN mine TEXT; CREATE VIEW broken AS SELECT * FROM "
       "nowhere_at_all;",
       {}, {}},
      {"without the edges", kSupportedSchemaVersion, "DROP TABLE canonical_edges;", {"canonical_edges"}, {}},
      {"an ordinary table for a full-text one", kSupportedSchemaVersion,
       "DROP TABLE search_index; CREATE TABLE search_index(body, kind, write_cursor);", {},
       {"search_index is an ordinary table, where korvane's is a virtual table of the module fts5"}},
      {"a full-text table of other columns", kSupportedSchemaVersion,
       "DROP TABLE search_index_v2; CREATE VIRTUAL TABLE search_index_v2 USING fts5(a, b);", {},
       {"search_index_v2 has the columns a and b, where korvane's has kind, body, status and write_cursor"}},
      {"a view for a table, one that cannot be read", 2,
       "DROP TABLE canonical_nodes; CREATE VIEW canonical_nodes AS SELECT * FROM nowhere_at_all;", {},
       {"canonical_nodes is a view, where korvane's is an ordinary table"}},
      {"a table that lost columns", 4,
       "DROP TABLE operational_state; CREATE TABLE operational_state(collection_name, payload);", {},
       {"operational_state lacks the columns record_key, payload_json, schema_id and write_cursor (it has "
        "collection_name and payload)"}},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own file (0.db, 1.db, ...), so no change leaks into a later
    // case.
    auto conn = file_at(dir.file(std::to_string(n++) + ".db"), c.version, c.change);
    auto found = check_schema_shape(conn, c.version);
    // Only a failure to read the file fills the error; a mismatch is a value.
    ASSERT_TRUE(found.has_value()) << found.error().message;
    if (c.missing.empty() && c.other.empty()) {
      EXPECT_FALSE(found->has_value()) << (*found)->describe();
      continue;
    }
    ASSERT_TRUE(found->has_value());
    // The mismatch is compared as a whole: its version, its missing tables and its descriptions of
    // the other differences.
    EXPECT_EQ(**found, (ShapeMismatch{c.version, c.missing, c.other}));
  }
}

TEST(SchemaShape, AnotherApplicationsFileLacksEveryTableOfItsVersion) {
  TempDir dir;
  // The file is a plain table stamped with user_version 5, so the check at 5 expects everything
  // version 5 has.
  auto conn = file_at(dir.file("app.db"), 0, "CREATE TABLE canonical_nodes(x, y); PRAGMA user_version = 5;");
  auto found = check_schema_shape(conn, 5);
  ASSERT_TRUE(found.has_value() && found->has_value());
  // Six missing tables are named and the rest are counted, so nine are missing here; the shared
  // canonical_nodes table is reported column by column.
  EXPECT_EQ((*found)->describe(),
            "it lacks the tables _korvane_schema_meta, _korvane_migrations, canonical_edges, "
            "_korvane_embedder_profiles, operational_collections, operational_mutations and 3 more; canonical_nodes "
            "lacks the columns write_cursor, kind and body (it has x and y)");
  // Nothing to ask of a file at version 0.
  EXPECT_FALSE(check_schema_shape(conn, 0)->has_value());
}

// A copy that lost its version (sqlite3's .dump drops PRAGMA user_version) is told the
// versions its tables and indexes show: its own always among them, and exactly it where
// the steps leave a trace of their own (the last step makes indexes only).
TEST(SchemaShape, TheVersionsAFileShowsIncludeItsOwn) {
  TempDir dir;
  // Every version from 1 to the supported one is built and read back with no user version taken
  // into account.
  for (uint32_t version = 1; version <= kSupportedSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    auto conn = file_at(dir.file(std::to_string(version) + ".db"), version, "");
    auto shown = versions_of_shape(conn);
    ASSERT_TRUE(shown.has_value() && shown->has_value());
    EXPECT_LE((*shown)->low, version);
    EXPECT_GE((*shown)->high, version);
    // Only the last two versions must narrow to a single version.
    if (version >= kSupportedSchemaVersion - 1) {
      EXPECT_EQ((*shown)->low, (*shown)->high);
    }
  }
  // An index dropped by hand: the indexes fit no version, and the tables' range stands.
  auto conn = file_at(dir.file("dropped.db"), kSupportedSchemaVersion, "DROP INDEX canonical_nodes_logical_id_idx;");
  auto shown = versions_of_shape(conn);
  ASSERT_TRUE(shown.has_value() && shown->has_value());
  // With one index gone the indexes rule out the newest version alone, so low drops below it while
  // the tables keep high there.
  EXPECT_LT((*shown)->low, kSupportedSchemaVersion);
  EXPECT_EQ((*shown)->high, kSupportedSchemaVersion);
  // Another application's file shows none.
  auto other = file_at(dir.file("app.db"), 0, "CREATE TABLE customers(id, name);");
  auto none = versions_of_shape(other);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace korvane::schema
