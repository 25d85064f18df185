/*
 * Checks refuse_foreign_definitions against files that file_at builds at a chosen version with
 * extra SQL run on them. The first test runs a table of cases at the current version, each naming
 * what another program may have done and the fragments its refusal must hold, or none when the
 * file must pass. The second expects files of every earlier version, and every older vector
 * layout, to pass. The third follows an added column through a reopen at the current version.
 * finding turns each check into text, so every test compares plain strings.
 */
#include "engine/store/foreign_definitions.h"

#include <gtest/gtest.h>

#include "engine/projection/vector_table.h"
#include "engine/store/made_outside_steps.h"
#include "schema/migration_runner.h"
#include "support/migrated_file.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::file_at;
using testing::TempDir;

// The vector table's column name for the filterable projection "topic", as attr_vec0_column forms
// it; the current file and the older layouts both use it.
const std::string kTopic = attr_vec0_column("topic");

// The finding of the check on `conn`; empty when it passes.
std::string finding(sql::Connection& conn, uint32_t version, const std::string& path) {
  auto checked = refuse_foreign_definitions(conn, version, path);
  if (checked) return {};
  const std::string text = describe_open_error(checked.error());
  // A refusal must name the file it refused, so each finding also checks that the path appears in
  // the text.
  EXPECT_NE(text.find(path), std::string::npos) << text;
  // An empty description still counts as a refusal: "(no text)" keeps it from reading as the empty
  // string that means the file passed.
  return text.empty() ? "(no text)" : text;
}

// A file of this version as an open leaves it: the vector table with one filterable
// projection's column.
std::string current_file_change(std::string_view then) {
  // The vector table is made first, so each case's change runs against a file that already holds
  // it; the change follows after a statement separator.
  return vector_partition_create_sql(8, false, std::vector<std::string>{kTopic}) + ";" + std::string(then);
}

// What another program may have done to a file, and what the check says of it: nothing, or
// a refusal holding each fragment.
struct Case {
  const char* name;
  // SQL run on the file after it is made; empty leaves the file as made.
  std::string change;
  std::vector<std::string> fragments;  // empty: the file passes
};

TEST(ForeignDefinitions, WhatKorvaneMakesPassesAndAnyOtherDefinitionOfItsObjectsIsRefused) {
  // Rewrites the stored CREATE text of one object in sqlite_schema with writable_schema on, giving
  // it a definition no ALTER could give; replace changes every occurrence of `from`. For example,
  // edit("canonical_nodes", "source_id TEXT", "source_id TEXT COLLATE NOCASE") gives the refusal
  // that quotes both readings around the changed column.
  const auto edit = [](std::string_view name, std::string_view from, std::string_view to) {
    return "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, '" + std::string(from) + "', '" +
           std::string(to) + "') WHERE name = '" + std::string(name) + "'; PRAGMA writable_schema = OFF;";
  };
  // The first five cases pass: the file's own objects, added columns with only a name and a type,
  // a dropped korvane index, and one made again alike in other case and spacing. Every later case
  // is refused, and several refusals also quote the statements that undo the change, such as DROP
  // INDEX or DROP COLUMN.
  const Case cases[] = {
      {"as made", "", {}},
      {"the file's own table, index and view",
       "CREATE TABLE mine(x); CREATE INDEX mine_x ON mine(x); CREATE VIEW nodes_of_mine AS SELECT * FROM canonical_nodes;",
       {}},
      {"columns of the file's own with a name and a type",
       "ALTER TABLE canonical_nodes ADD COLUMN mine TEXT; ALTER TABLE operational_state ADD COLUMN amount "
       "DECIMAL(10, 2); ALTER TABLE _korvane_telemetry_sessions ADD COLUMN \"note\";",
       {}},
      {"an index of korvane's dropped (the open makes it again)", "DROP INDEX canonical_nodes_kind_idx;", {}},
      {"an index of korvane's made again in other case and blanks",
       "DROP INDEX canonical_nodes_kind_idx; create  index CANONICAL_NODES_KIND_IDX\n on canonical_nodes ( kind ) ;",
       {}},
      {"another collation on a column", edit("canonical_nodes", "source_id TEXT", "source_id TEXT COLLATE NOCASE"),
       {"holds the table canonical_nodes defined otherwise than korvane defines it: its definition reads",
        "\", source_id TEXT COLLATE NOCASE, logical_id\" where korvane's reads \", source_id TEXT, logical_id TEXT,\"",
        "ALTER TABLE canonical_nodes RENAME TO canonical_nodes_changed; CREATE TABLE canonical_nodes ( write_cursor "
        "INTEGER NOT NULL,",
        "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id,"}},
      {"another type", edit("canonical_attributes", "attr_value TEXT", "attr_value INTEGER"),
       {"holds the table canonical_attributes defined otherwise", "attr_value INTEGER"}},
      {"without rowid", edit("_korvane_open_state", "NOT NULL\n)", "NOT NULL\n) WITHOUT ROWID"),
       {"holds the table _korvane_open_state defined otherwise", "WITHOUT ROWID"}},
      {"a column with a constraint", "ALTER TABLE canonical_edges ADD COLUMN mine TEXT DEFAULT 'x';",
       {"holds the table canonical_edges with a column another program added: \"mine TEXT DEFAULT 'x'\", which is "
        "more than a name and a type",
        "'ALTER TABLE canonical_edges DROP COLUMN \"mine\";'"}},
      {"an index of another program's", "CREATE INDEX by_kind_and_source ON canonical_nodes(kind, source_id);",
       {"carries an index \"by_kind_and_source\" on korvane's table canonical_nodes that korvane did not make "
        "(\"CREATE INDEX by_kind_and_source ON canonical_nodes(kind, source_id)\")",
        "'DROP INDEX \"by_kind_and_source\";'"}},
      {"a partial unique index", "CREATE UNIQUE INDEX one_edge ON canonical_edges(kind) WHERE superseded_at IS NULL;",
       {"carries an index \"one_edge\" on korvane's table canonical_edges"}},
      {"an index on a full-text table's rows", "CREATE INDEX by_body ON search_index_content(c0);",
       {"carries an index \"by_body\" on korvane's table search_index_content"}},
      {"an index of korvane's made otherwise",
       "DROP INDEX canonical_nodes_kind_idx; CREATE INDEX canonical_nodes_kind_idx ON canonical_nodes(kind COLLATE "
       "NOCASE);",
       {"holds the index canonical_nodes_kind_idx (on canonical_nodes) defined otherwise than korvane defines it: its "
        "definition reads \"canonical_nodes(kind COLLATE NOCASE)\" where korvane's reads \"canonical_nodes(kind)\"",
        "'DROP INDEX \"canonical_nodes_kind_idx\";'"}},
      {"an index of korvane's name on another table",
       "DROP INDEX canonical_nodes_kind_idx; CREATE TABLE mine(kind); CREATE INDEX canonical_nodes_kind_idx ON mine(kind);",
       {"holds the index canonical_nodes_kind_idx (on canonical_nodes) defined otherwise"}},
      {"a full-text table of another tokenizer",
       "DROP TABLE search_index; CREATE VIRTUAL TABLE search_index USING fts5(body, kind UNINDEXED, write_cursor "
       "UNINDEXED);",
       {"holds the full-text table search_index defined otherwise", "korvane derives it from its nodes and edges"}},
      {"a full-text table's shadow table dropped", "DROP TABLE search_index_v2_docsize;",
       {"lacks the table search_index_v2_docsize (where the full-text table search_index_v2 keeps its rows)"}},
      {"a shadow table made otherwise",
       edit("search_index_edges_config", "(k PRIMARY KEY, v)", "(k PRIMARY KEY COLLATE NOCASE, v)"),
       {"holds the table search_index_edges_config (where the full-text table search_index_edges keeps its rows) "
        "defined otherwise"}},
      {"a table under korvane's prefix", "CREATE TABLE _korvane_mine(x);",
       {"holds a table \"_korvane_mine\" that korvane did not make, under a name korvane keeps for its own tables",
        "'ALTER TABLE \"_korvane_mine\" RENAME TO \"_korvane_mine_mine\";'"}},
      {"a view under korvane's prefix", "CREATE VIEW _korvane_view AS SELECT 1;",
       {"holds a view \"_korvane_view\"", "'DROP VIEW \"_korvane_view\";'"}},
      {"a vector table of another layout",
       "DROP TABLE vector_default; CREATE VIRTUAL TABLE vector_default USING vec0(embedding float[8], chunk_size=8);",
       {"holds the vector table vector_default in a layout korvane does not make"}},
      {"a vector table's shadow table made otherwise",
       edit("vector_default_rowids", "chunk_offset INTEGER", "chunk_offset INTEGER COLLATE NOCASE"),
       {"holds the table vector_default_rowids (where the vector table keeps its rows) defined otherwise than "
        "sqlite-vec defines it",
        "where sqlite-vec's reads"}},
      {"a table beside the vector table's", "CREATE TABLE vector_default_mine(x);",
       {"holds a table \"vector_default_mine\" that korvane did not make, under a name of the vector table's own "
        "tables"}},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh file named by its position, so one case's change never reaches
    // another.
    const std::string path = dir.file(std::to_string(n++) + ".db");
    auto conn = file_at(path, schema::kSupportedSchemaVersion, current_file_change(c.change));
    const std::string found = finding(conn, schema::kSupportedSchemaVersion, path);
    // An empty fragment list means the file must pass, which finding reports as the empty string.
    if (c.fragments.empty()) {
      EXPECT_EQ(found, "");
      continue;
    }
    // Every fragment must appear somewhere in the one refusal text; on a miss the whole text is
    // printed.
    for (const std::string& fragment : c.fragments) EXPECT_NE(found.find(fragment), std::string::npos) << found;
  }
}

// A file of any earlier version, as that version's builds left it, passes: the objects the
// steps up to it make, and what those builds made outside the steps (the transition marks
// before step 27, the full-text rows' cursor indexes of their erasures, the older vector
// layouts, which an open migrates).
TEST(ForeignDefinitions, FilesOfEveryEarlierVersionPass) {
  TempDir dir;
  for (uint32_t version = 1; version <= schema::kSupportedSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    const std::string path = dir.file(std::to_string(version) + ".db");
    std::string change;
    // From version 24 on, the statements made outside the migration steps are joined into one
    // batch of semicolon-ended statements.
    if (version >= 24) {
      for (std::string_view statement : statements_made_outside_steps()) change += std::string(statement) + ";";
    }
    // From version 6 on, a vector table with an embedding column alone is added.
    if (version >= 6) change += "CREATE VIRTUAL TABLE vector_default USING vec0(embedding float[8]);";
    auto conn = file_at(path, version, change);
    EXPECT_EQ(finding(conn, version, path), "");
  }
  // Two attribute columns, one with a non-ASCII name, so layouts that carry several of them are
  // covered too.
  const std::vector<std::string> two = {attr_vec0_column("b"), attr_vec0_column("région")};
  const std::string layouts[] = {
      vector_partition_create_sql(384, false, {}),
      vector_partition_create_sql(8, true, two),
      "CREATE VIRTUAL TABLE vector_default USING vec0(embedding float[8],embedding_bin bit[8],source_type TEXT "
      "partition key,kind TEXT,created_at INTEGER,status TEXT,live INTEGER," + kTopic + " TEXT)",
      "CREATE VIRTUAL TABLE vector_default USING vec0(embedding float[8],embedding_bin bit[8],source_type TEXT "
      "partition key,kind TEXT,created_at INTEGER,status TEXT," + kTopic + " TEXT)",
      "CREATE VIRTUAL TABLE vector_default USING vec0(embedding float[8],embedding_bin bit[8],source_type TEXT "
      "partition key,kind TEXT,created_at INTEGER)",
      "CREATE VIRTUAL TABLE vector_default USING vec0(embedding float[8],+embedding_bin BLOB,source_type TEXT "
      "partition key,kind TEXT,created_at INTEGER)",
  };
  int n = 0;
  for (const std::string& layout : layouts) {
    SCOPED_TRACE(layout);
    const std::string path = dir.file("layout" + std::to_string(n++) + ".db");
    // Only the layout is run, so the vector table in each file is exactly that string, at the
    // current version.
    auto conn = file_at(path, schema::kSupportedSchemaVersion, layout);
    EXPECT_EQ(finding(conn, schema::kSupportedSchemaVersion, path), "");
  }
}

// Columns of the file's own added to an older file stay among the columns the later steps
// add after them.
TEST(ForeignDefinitions, ColumnsOfTheFilesOwnOutliveTheUpgrade) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  {
    auto conn = file_at(path, 8, "ALTER TABLE canonical_nodes ADD COLUMN mine TEXT;");
    EXPECT_EQ(finding(conn, 8, path), "");
  }
  auto conn = file_at(path, schema::kSupportedSchemaVersion);
  EXPECT_EQ(finding(conn, schema::kSupportedSchemaVersion, path), "");
  // A column with a CHECK constraint, added after the reopen, is refused with its definition
  // quoted. So the check still inspects added columns, and the column from version 8 passed on its
  // own definition.
  ASSERT_TRUE(conn.execute_batch("ALTER TABLE canonical_nodes ADD COLUMN checked INTEGER CHECK (checked > 0);"));
  EXPECT_NE(finding(conn, schema::kSupportedSchemaVersion, path).find("\"checked INTEGER CHECK (checked > 0)\""),
            std::string::npos);
}

}  // namespace
}  // namespace korvane
