/*
 * Tests the schema migration runner on files created in temporary directories. Each connection is
 * opened with the vector extension registered. A file is migrated either to a given step, through
 * a prefix of the registry, or all the way to 31. The tests check the step reports, user_version,
 * the final tables, columns and indexes, and the CHECK constraints. They also check that a failing
 * step is rolled back while earlier ones stay committed, that gaps in the registry are refused,
 * and that a newer file is refused by an older registry. Other tests seed rows at an intermediate
 * version to check what a particular step does to existing data. The parameterised Step29 fixture
 * builds a version-28 file, with or without its full-text tables in secure-delete mode, and checks
 * the re-indexing step, its rollback and chunked reading.
 */
#include "schema/migration_runner.h"

#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "engine/store/open_probes.h"
#include "engine/store/sqlite_vec_extension.h"
#include "schema/fulltext_tables.h"
#include "support/open_database.h"
#include "support/test_support.h"

namespace korvane::schema {
namespace {

using testing::TempDir;

// Registers the extension on every call, before opening. EXPECT is used because the function
// returns a value; each test opens its own file inside a TempDir.
sql::Connection connect(const std::string& path) {
  EXPECT_TRUE(register_sqlite_vec_extension().has_value());
  auto conn = open_managed_connection(path);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// Migrates a new file up to `version` (inclusive).
void migrate_to(sql::Connection& conn, uint32_t version) {
  // migration_registry().first(version) is the prefix of the registry up to that step. Running it
  // leaves the file at exactly that version, so a test can seed rows in the schema an older build
  // would have written.
  auto result = migrate_with_event_sink(conn, migration_registry().first(version));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->version_after, version);
}

// "name type notnull default pk" for every column, in declaration order.
std::vector<std::string> columns(sql::Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  // "notnull" is quoted because NOTNULL is an SQLite keyword. A missing default prints as "-", and
  // a default literal keeps its quotes, as in 'leaf'. The pk column gives the position in the
  // primary key (1, 2 for a composite key). FTS5 columns have an empty type, which leaves two
  // spaces in the string.
  auto stmt = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, table));
  // value_or(false) stops on an error as well as at the last row.
  while (stmt->step().value_or(false)) {
    out.push_back(stmt->column_text(0) + " " + stmt->column_text(1) + " " + std::to_string(stmt->column_int64(2)) +
                  " " + stmt->column_optional_text(3).value_or("-") + " " + std::to_string(stmt->column_int64(4)));
  }
  return out;
}


// A new file starts at version 0 and gets one report per step, with ids 1 to 31 in order. A second
// run finds nothing to do: no steps, with the versions before and after both 31.
TEST(Migrations, NewFileGoesThroughAllStepsInOrder) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  auto report = migrate_with_event_sink(conn);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->version_before, 0u);
  EXPECT_EQ(report->version_after, 31u);
  ASSERT_EQ(report->steps.size(), 31u);
  for (uint32_t i = 0; i < 31; ++i) {
    EXPECT_EQ(report->steps[i].step_id, i + 1);
    EXPECT_FALSE(report->steps[i].failed);
  }
  EXPECT_EQ(user_version(conn).value_or(0), 31u);

  auto again = migrate_with_event_sink(conn);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->steps.empty());
  EXPECT_EQ(again->version_before, 31u);
  EXPECT_EQ(again->version_after, 31u);
}

TEST(Migrations, FinalShapeOfEveryTable) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());

  // The expected columns of each table after all steps. FTS5 tables show an empty type. Composite
  // primary keys show positions 1 and 2, as in operational_state and _korvane_telemetry_sessions.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"_korvane_schema_meta", {"key TEXT 0 - 1", "value TEXT 1 - 0"}},
      {"_korvane_migrations", {"step_id INTEGER 0 - 1", "applied_at_ms INTEGER 1 - 0"}},
      {"canonical_nodes",
       {"write_cursor INTEGER 1 - 0", "kind TEXT 1 - 0", "body TEXT 1 - 0", "source_id TEXT 0 - 0",
        "logical_id TEXT 0 - 0", "superseded_at INTEGER 0 - 0", "row_kind TEXT 1 'leaf' 0", "importance REAL 0 - 0",
        "state TEXT 1 'active' 0", "reason TEXT 0 - 0", "valid_from INTEGER 0 - 0", "valid_until INTEGER 0 - 0"}},
      {"canonical_edges",
       {"write_cursor INTEGER 1 - 0", "kind TEXT 1 - 0", "from_id TEXT 1 - 0", "to_id TEXT 1 - 0",
        "source_id TEXT 0 - 0", "logical_id TEXT 0 - 0", "superseded_at INTEGER 0 - 0", "body TEXT 0 - 0",
        "t_valid INTEGER 0 - 0", "t_invalid INTEGER 0 - 0", "confidence REAL 0 - 0", "extractor_model_id TEXT 0 - 0",
        "temporal_fallback INTEGER 0 - 0"}},
      {"_korvane_embedder_profiles",
       {"profile TEXT 0 - 1", "name TEXT 1 - 0", "revision TEXT 1 - 0", "dimension INTEGER 1 - 0",
        "mean_vec BLOB 0 - 0"}},
      {"operational_collections",
       {"name TEXT 0 - 1", "kind TEXT 1 - 0", "schema_json TEXT 1 - 0", "retention_json TEXT 1 - 0",
        "format_version INTEGER 1 - 0", "created_at INTEGER 1 - 0"}},
      {"operational_mutations",
       {"id INTEGER 0 - 1", "collection_name TEXT 1 - 0", "record_key TEXT 1 - 0", "op_kind TEXT 1 - 0",
        "payload_json TEXT 1 - 0", "schema_id TEXT 0 - 0", "write_cursor INTEGER 1 - 0"}},
      {"operational_state",
       {"collection_name TEXT 1 - 1", "record_key TEXT 1 - 2", "payload_json TEXT 1 - 0", "schema_id TEXT 0 - 0",
        "write_cursor INTEGER 1 - 0"}},
      {"_korvane_open_state", {"key TEXT 0 - 1", "value TEXT 1 - 0"}},
      {"search_index", {"body  0 - 0", "kind  0 - 0", "write_cursor  0 - 0"}},
      {"_korvane_projection_state",
       {"kind TEXT 0 - 1", "last_enqueued_cursor INTEGER 1 0 0", "updated_at INTEGER 1 0 0"}},
      {"_korvane_vector_kinds", {"kind TEXT 0 - 1", "profile TEXT 1 - 0", "created_at INTEGER 1 0 0"}},
      {"_korvane_vector_rows", {"rowid INTEGER 0 - 1", "kind TEXT 1 - 0", "write_cursor INTEGER 1 - 0"}},
      {"_korvane_projection_terminal", {"write_cursor INTEGER 0 - 1", "state TEXT 1 - 0"}},
      {"search_index_edges", {"body  0 - 0", "kind  0 - 0", "write_cursor  0 - 0"}},
      {"search_index_v2", {"kind  0 - 0", "body  0 - 0", "status  0 - 0", "write_cursor  0 - 0"}},
      {"_korvane_embed_probe",
       {"probe_ordinal INTEGER 0 - 1", "probe_text TEXT 1 - 0", "reference_vec BLOB 1 - 0",
        "embedder_name TEXT 1 - 0", "embedder_revision TEXT 1 - 0", "dim INTEGER 1 - 0"}},
      {"_korvane_projection_registry",
       {"name TEXT 0 - 1", "roles TEXT 1 - 0", "fts_tokenizer TEXT 0 - 0", "vector_embedder TEXT 0 - 0",
        "vector_declared INTEGER 1 0 0", "source TEXT 0 - 0"}},
      {"canonical_attributes", {"write_cursor INTEGER 1 - 0", "attr_name TEXT 1 - 0", "attr_value TEXT 0 - 0"}},
      {"property_search_index", {"attr_value  0 - 0", "attr_name  0 - 0", "write_cursor  0 - 0"}},
      {"_korvane_transition_marks", {"write_cursor INTEGER 0 - 1"}},
      {"_korvane_telemetry_files", {"path TEXT 0 - 1"}},
      {"_korvane_telemetry_sessions", {"path TEXT 1 - 1", "epoch INTEGER 1 - 2"}},
  };
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(conn, table), cols) << table;

  // Nothing else: every table of the schema is one of the above (FTS5 shadow tables aside).
  auto all = conn.prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT GLOB "
      "'*_data' AND name NOT GLOB '*_idx' AND name NOT GLOB '*_content' AND name NOT GLOB '*_docsize' AND name "
      "NOT GLOB '*_config'");
  // The query excludes SQLite's own tables and the FTS5 shadow tables by their name suffixes.
  ASSERT_TRUE(all.has_value());
  size_t tables = 0;
  while (all->step().value_or(false)) {
    ++tables;
    EXPECT_TRUE(expected.contains(all->column_text(0))) << all->column_text(0);
  }
  // Combined with the membership check above, equal counts mean the set of table names is exactly
  // the set of keys in `expected`.
  EXPECT_EQ(tables, expected.size());

  // Index name mapped to the table it must belong to.
  const std::map<std::string, std::string> indexes = {
      {"canonical_nodes_source_id_idx", "canonical_nodes"},
      {"canonical_edges_source_id_idx", "canonical_edges"},
      {"canonical_nodes_logical_active_idx", "canonical_nodes"},
      {"canonical_edges_logical_active_idx", "canonical_edges"},
      {"canonical_nodes_kind_idx", "canonical_nodes"},
      {"canonical_edges_from_id_idx", "canonical_edges"},
      {"canonical_edges_to_id_idx", "canonical_edges"},
      {"operational_mutations_collection_id_idx", "operational_mutations"},
      {"canonical_nodes_state_active_idx", "canonical_nodes"},
      {"canonical_nodes_validity_idx", "canonical_nodes"},
      {"canonical_attributes_name_value_idx", "canonical_attributes"},
      {"canonical_attributes_cursor_idx", "canonical_attributes"},
      {"canonical_nodes_write_cursor_idx", "canonical_nodes"},
      {"canonical_edges_write_cursor_idx", "canonical_edges"},
  };
  for (const auto& [index, table] : indexes) {
    // A missing index prints "<missing>", so the failure names the index instead of crashing on an
    // empty result.
    EXPECT_EQ(conn.query_text("SELECT tbl_name FROM sqlite_schema WHERE type = 'index' AND name = ?1", index)
                  ->value_or("<missing>"),
              table)
        << index;
  }
  auto unique = [&](const std::string& index) {
    return conn.query_int64("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2",
                            indexes.at(index), index)->value_or(-1);
  };
  EXPECT_EQ(unique("canonical_nodes_logical_active_idx"), 1);
  EXPECT_EQ(unique("canonical_edges_logical_active_idx"), 1);
  EXPECT_EQ(unique("canonical_nodes_kind_idx"), 0);

  // The seeded collection and the tokenizers of the full-text tables.
  EXPECT_EQ(conn.query_text("SELECT kind || ' ' || schema_json FROM operational_collections WHERE name = "
                            "'projection_failures'")->value_or(""),
            "append_only_log {\"type\":\"object\"}");
  // Each full-text table's CREATE statement must contain the tokenizer spec.
  for (std::string table : {"search_index", "search_index_edges", "search_index_v2", "property_search_index"}) {
    EXPECT_NE(conn.query_text("SELECT sql FROM sqlite_schema WHERE name = ?1", table)->value_or("")
                  .find("porter unicode61 remove_diacritics 2"),
              std::string::npos)
        << table;
  }
}

// Each statement runs on its own, and the second member says whether it must succeed. A text '10'
// passes because INTEGER affinity stores it as the integer 10, while 1.5 and 'soon' are refused. A
// terminal state of 'failed' is accepted and 'pending' is refused. The collection kind
// 'Latest_State' is refused.
TEST(Migrations, CheckConstraintsOfTheSchema) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  const std::pair<std::string_view, bool> cases[] = {
      {"INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, t_valid) VALUES (1, 'k', 'a', 'b', 10)", true},
      {"INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, t_valid) VALUES (1, 'k', 'a', 'b', '10')", true},
      {"INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, t_invalid) VALUES (1, 'k', 'a', 'b', 1.5)", false},
      {"INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, t_valid) VALUES (1, 'k', 'a', 'b', 'soon')", false},
      {"INSERT INTO _korvane_projection_terminal(write_cursor, state) VALUES (1, 'pending')", false},
      {"INSERT INTO _korvane_projection_terminal(write_cursor, state) VALUES (1, 'failed')", true},
      {"INSERT INTO operational_collections VALUES ('c', 'Latest_State', '{}', '{}', 1, 0)", false},
      {"INSERT INTO operational_mutations(collection_name, record_key, op_kind, payload_json, write_cursor) "
       "VALUES ('c', 'k', 'put', '{}', 1)", false},
  };
  for (auto [statement, succeeds] : cases) {
    EXPECT_EQ(conn.execute_batch(statement).has_value(), succeeds) << statement;
  }
}

// At version 8, vector rows of two kinds make step 9 fail on its check. The file stays at 8 with
// no transaction left open, and the report's last entry is step 9, marked failed.
TEST(Migrations, VectorRowOfAnotherKindStopsAtStep9) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  migrate_to(conn, 8);
  ASSERT_TRUE(conn.execute_batch("INSERT INTO _korvane_vector_rows(kind, write_cursor) VALUES ('note', 1), ('task', 2)"));
  auto result = migrate_with_event_sink(conn);
  ASSERT_FALSE(result.has_value());
  auto& failed = std::get<StepFailed>(result.error());
  ASSERT_FALSE(failed.reports.empty());
  EXPECT_EQ(failed.reports.back().step_id, 9u);
  EXPECT_TRUE(failed.reports.back().failed);
  EXPECT_EQ(failed.version_before, 8u);
  EXPECT_EQ(failed.version_after, 8u);
  EXPECT_EQ(user_version(conn).value_or(0), 8u);
  EXPECT_FALSE(conn.in_transaction());

  EXPECT_EQ(failed.reason, "CHECK constraint failed: check_passes = 1");

  // The path is passed through unchanged into the mapped MigrationFailed, next to step 9, versions
  // 8 and 8, and the reason.
  auto mapped = map_migration_error(result.error(), "/data/mem.db");
  EXPECT_EQ(std::get<MigrationFailed>(mapped),
            (MigrationFailed{9, 8, 8, {}, "/data/mem.db", "CHECK constraint failed: check_passes = 1"}));
}

// Step 2 fails on its last statement because table a already exists. Its table b and its insert
// are rolled back with it, step 1 stays committed, and step 3 never runs, so two reports exist and
// version_after is 1.
TEST(Migrations, FailingStepLeavesEarlierStepsCommittedAndItselfRolledBack) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  const MigrationStep steps[] = {
      {"CREATE TABLE a(x)", 1},
      {"CREATE TABLE b(x); INSERT INTO b VALUES (1); CREATE TABLE a(x)", 2},  // fails on its last statement
      {"CREATE TABLE c(x)", 3},
  };
  auto result = migrate_with_event_sink(conn, steps);
  ASSERT_FALSE(result.has_value());
  auto& failed = std::get<StepFailed>(result.error());
  ASSERT_EQ(failed.reports.size(), 2u);
  EXPECT_FALSE(failed.reports[0].failed);
  EXPECT_TRUE(failed.reports[1].failed);
  EXPECT_EQ(failed.version_before, 0u);
  EXPECT_EQ(failed.version_after, 1u);
  EXPECT_TRUE(table_exists(conn, "a"));
  EXPECT_FALSE(table_exists(conn, "b"));
  EXPECT_FALSE(table_exists(conn, "c"));
}

// Steps 1 and 3 leave a gap. Step 1 has already run and been committed when the gap is reported.
// map_migration_error turns the message into an OpenIo error with the same text.
TEST(Migrations, GapInTheRegistryIsRefused) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  const MigrationStep steps[] = {{"CREATE TABLE a(x)", 1}, {"CREATE TABLE c(x)", 3}};
  auto result = migrate_with_event_sink(conn, steps);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(std::get<MigrationMessage>(result.error()).message, "migration registry is not contiguous");
  EXPECT_EQ(std::get<OpenIo>(map_migration_error(result.error())).message, "migration registry is not contiguous");
  EXPECT_TRUE(table_exists(conn, "a"));  // the committed step stays
}

// At version 22, two edges are seeded with search, vector and node rows around them. The remaining
// nine steps (23 to 31) delete every edge and its full-text row. They reserve 9, the larger of the
// edge cursors 5 and 9, and mark both cursors up_to_date. They drop the edge_fact vector row,
// while the note's vector row (cursor 3) and the node are untouched.
TEST(Migrations, Version22WithEdgesDropsThemAndReservesTheirCursors) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  migrate_to(conn, 22);
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, t_valid) VALUES
      (5, 'knows', 'a', 'b', '2020-01-01'), (9, 'knows', 'b', 'c', NULL);
    INSERT INTO search_index_edges(body, kind, write_cursor) VALUES ('a knows b', 'knows', 5);
    INSERT INTO _korvane_vector_rows(kind, write_cursor) VALUES ('edge_fact', 9), ('note', 3);
    INSERT INTO canonical_nodes(write_cursor, kind, body, logical_id) VALUES (3, 'note', '{}', 'n1');
  )sql"));
  auto result = migrate_with_event_sink(conn);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->steps.size(), 9u);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM canonical_edges")->value_or(-1), 0);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM search_index_edges")->value_or(-1), 0);
  EXPECT_EQ(conn.query_text("SELECT value FROM _korvane_open_state WHERE key = 'tc33_reserved_write_cursor'")
                ->value_or(""),
            "9");
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE write_cursor IN (5, 9) AND "
                             "state = 'up_to_date'")->value_or(-1),
            2);
  EXPECT_EQ(conn.query_int64("SELECT group_concat(write_cursor) FROM _korvane_vector_rows")->value_or(-1), 3);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM canonical_nodes")->value_or(-1), 1);
}

// With no edges, _korvane_open_state afterwards holds no key other than the full-text soundness
// key.
TEST(Migrations, Version22WithoutEdgesReservesNothing) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  migrate_to(conn, 22);
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM _korvane_open_state WHERE key <> ?1", kFulltextKeysSoundKey)
                ->value_or(-1),
            0);
}

// From version 20, a node with a logical id keeps a NULL source_id, and a node without one gets
// the fixed legacy source string.
TEST(Migrations, LegacyProvenanceSparesNodesWithALogicalId) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  migrate_to(conn, 20);
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO canonical_nodes(write_cursor, kind, body, logical_id) VALUES (1, 'note', 'x', 'n1'), (2, 'note', 'y', NULL);
  )sql"));
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  EXPECT_EQ(conn.query_text("SELECT COALESCE(source_id, 'null') FROM canonical_nodes WHERE write_cursor = 1")->value_or(""),
            "null");
  EXPECT_EQ(conn.query_text("SELECT source_id FROM canonical_nodes WHERE write_cursor = 2")->value_or(""),
            "_legacy:pre-0.8.20");
}

// Step 17 fills search_index_v2 from existing nodes. The JSON body yields status "open", and the
// plain body yields an empty status, hence "open|" in cursor order.
TEST(Migrations, FieldedIndexIsFilledFromExistingNodesAtStep17) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  migrate_to(conn, 16);
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO canonical_nodes(write_cursor, kind, body) VALUES (1, 'todo', '{"status":"open"}'), (2, 'note', 'plain');
  )sql"));
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  EXPECT_EQ(conn.query_text("SELECT group_concat(status, '|') FROM (SELECT status FROM search_index_v2 ORDER BY "
                            "write_cursor)")->value_or("?"),
            "open|");
}

// A build knows the file's meaning up to its last step: the registry of an older build
// (cut at 26) refuses a file this build migrated, and touches nothing.
TEST(Migrations, AnOlderBuildRefusesTheFileOfANewerOne) {
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  auto refused = migrate_with_event_sink(conn, migration_registry().first(26));
  ASSERT_FALSE(refused.has_value());
  const auto& too_new = std::get<TooNew>(refused.error());
  EXPECT_EQ(too_new.found, 31u);
  EXPECT_EQ(too_new.supported, 26u);
  EXPECT_EQ(std::get<IncompatibleSchemaVersion>(map_migration_error(refused.error())),
            (IncompatibleSchemaVersion{31, 26}));
  EXPECT_EQ(user_version(conn).value_or(0), 31u);
}

// The node versions of a file written before the marks whose state, as the file shows it,
// a transition set. Each logical id's versions in cursor order (source, state); the
// cursors expected marked after step 27.
TEST(Migrations, Step27MarksTheStatesTheFileShowsATransitionSet) {
  // One stored node version. superseded stores superseded_at = 100, otherwise NULL.
  struct Version {
    int64_t cursor;
    std::string logical_id, source, state;
    bool superseded;
  };
  const Version versions[] = {
      // X from A, X from B, deleted: the deletion is the user's.
      {1, "x", "A", "active", true},
      {2, "x", "B", "deleted", false},
      // Y pending from A, Y pending from B, activated: taken as activated.
      {3, "y", "A", "pending", true},
      {4, "y", "B", "active", false},
      // Z pending, then active from the same source: its older version under another
      // source (none) decides; the same source's pending one does not.
      {5, "z", "A", "pending", true},
      {6, "z", "A", "active", false},
      // W active over active, and over a deleted version: nothing to tell.
      {7, "w", "A", "active", true},
      {8, "w", "B", "active", true},
      {9, "w", "C", "deleted", true},
      {10, "w", "D", "active", false},
      // V: the newest older version under another source, not the oldest, decides.
      {11, "v", "A", "pending", true},
      {12, "v", "B", "active", true},
      {13, "v", "B", "active", true},
      {14, "v", "C", "active", false},
      // U: A's pending, then B's pending and B's active: the active one follows A's pending one.
      {15, "u", "A", "pending", true},
      {16, "u", "B", "pending", true},
      {17, "u", "B", "active", false},
      // A superseded deleted version keeps its mark too.
      {18, "t", "A", "deleted", true},
      {19, "t", "B", "pending", false},
  };
  // The marks are computed at step 27, so the versions are inserted at 26.
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  migrate_to(conn, 26);
  for (const Version& v : versions) {
    ASSERT_TRUE(conn.execute("INSERT INTO canonical_nodes(write_cursor, kind, body, logical_id, source_id, state, "
                             "superseded_at) VALUES(?1, 'note', '{}', ?2, ?3, ?4, ?5)",
                             v.cursor, v.logical_id, v.source, v.state,
                             v.superseded ? std::optional<int64_t>(100) : std::nullopt));
  }
  // A node without a logical id is never a transition's; a deleted one is stored all the same.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, state) VALUES(20, 'note', '{}', 'A', 'deleted')"));
  // The expected list matches every deleted version that has a logical id (2, 9 and 18, but not
  // 20). It also matches each active version whose newest earlier version of the same logical id
  // under a different source is pending: 4, 12, 13 and 17. For 14, that earlier version is 13,
  // which is active, so 14 is not marked.
  auto migrated = migrate_with_event_sink(conn);
  ASSERT_TRUE(migrated.has_value());
  EXPECT_EQ(conn.query_text("SELECT group_concat(write_cursor, ',') FROM (SELECT write_cursor FROM "
                            "_korvane_transition_marks ORDER BY write_cursor)")->value_or(""),
            "2,4,9,12,13,17,18");
}

// A file at 26 that a build with the marks already wrote keeps its marks; those of rows
// that are gone are dropped, since a later row may take such a cursor again.
TEST(Migrations, Step27KeepsTheMarksOfAFileThatHasThem) {
  // The file already has the marks table with cursors 1 and 7. Only cursor 1 has a node, so 7 is
  // dropped. The 'vector_live_flags_derived' key is removed as well.
  TempDir dir;
  auto conn = connect(dir.file("mem.db"));
  migrate_to(conn, 26);
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO canonical_nodes(write_cursor, kind, body, logical_id, source_id, state) VALUES
      (1, 'note', '{}', 'a', 'A', 'active'), (2, 'note', '{}', 'b', 'A', 'active');
    CREATE TABLE _korvane_transition_marks(write_cursor INTEGER PRIMARY KEY);
    INSERT INTO _korvane_transition_marks(write_cursor) VALUES (1), (7);
    INSERT INTO _korvane_open_state(key, value) VALUES ('vector_live_flags_derived', '1');
  )sql"));
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  EXPECT_EQ(conn.query_text("SELECT group_concat(write_cursor) FROM _korvane_transition_marks")->value_or(""), "1");
  // The live flags are derived again by the next open.
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM _korvane_open_state WHERE key <> ?1", kFulltextKeysSoundKey)
                ->value_or(-1),
            0);
}

// A file at 28 as the builds before step 29 left it: full-text rows that hold each body as
// written, escapes and all, and vectors embedded from that text; with the parameter set,
// its full-text tables in secure-delete mode, as an erasure leaves them.
constexpr const char* kFulltextTables[] = {"search_index", "search_index_v2", "search_index_edges",
                                           "property_search_index"};

class Step29 : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // conn is already open here, because members are initialised before SetUp runs.
    migrate_to(conn, 28);
    ASSERT_TRUE(conn.execute_batch("PRAGMA secure_delete = ON"));
    // Nodes, each with its two full-text rows: (cursor, kind, body, terminal state or
    // none, whether it has a vector).
    struct Node {
      int64_t cursor;
      const char* kind;
      const char* body;
      const char* terminal;
      bool vector;
    };
    // Node 3 is not JSON, and node 4's kind has no vectors. Node 5's terminal state is failed, and
    // node 6 has no terminal row. Nodes 2 and 4 to 6 contain JSON escapes that builds before step
    // 29 stored unresolved.
    const Node nodes[] = {
        {1, "note", R"({"text":"plain words"})", "up_to_date", true},
        {2, "note", R"({"status":"open","text":"alpha\nbravo M\u00fcller"})", "up_to_date", true},
        {3, "note", R"(C:\new\table is not JSON)", "up_to_date", true},
        {4, "memo", R"({"text":"charlie\tdelta"})", "up_to_date", false},  // a kind without vectors
        {5, "note", R"({"text":"echo\nfailed"})", "failed", false},
        {6, "note", R"({"text":"foxtrot\npending"})", nullptr, false},
    };
    for (const Node& n : nodes) {
      ASSERT_TRUE(conn.execute("INSERT INTO canonical_nodes(write_cursor, kind, body) VALUES(?1, ?2, ?3)", n.cursor,
                               n.kind, n.body));
      ASSERT_TRUE(conn.execute("INSERT INTO search_index(body, kind, write_cursor) VALUES(?1, ?2, ?3)", n.body, n.kind,
                               n.cursor));
      // status comes from the JSON body only when it is valid JSON and has a status field,
      // otherwise it is ''. Parameter ?2 is used three times.
      ASSERT_TRUE(conn.execute("INSERT INTO search_index_v2(kind, body, status, write_cursor) VALUES(?1, ?2, "
                               "COALESCE(json_extract(CASE WHEN json_valid(?2) THEN ?2 END, '$.status'), ''), ?3)",
                               n.kind, n.body, n.cursor));
      if (n.terminal) terminal(n.cursor, n.terminal);
      if (n.vector) vector(n.cursor, n.kind);
    }
    // Edges: current with a vector, expired with a vector, superseded (its vector gone).
    ASSERT_TRUE(conn.execute_batch(R"sql(
      INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, body, t_invalid, superseded_at) VALUES
        (7, 'knows', 'a', 'b', '{"fact":"golf\nhotel"}', NULL, NULL),
        (8, 'knows', 'b', 'c', '{"fact":"india\njuliett"}', 1000, NULL),
        (9, 'knows', 'c', 'd', '{"fact":"kilo\nlima"}', NULL, 10);
      INSERT INTO search_index_edges(body, kind, write_cursor)
        SELECT body, kind, write_cursor FROM canonical_edges;
      INSERT INTO _korvane_vector_kinds(kind, profile) VALUES ('note', 'default'), ('edge_fact', 'default');
      INSERT INTO _korvane_open_state(key, value) VALUES ('projection_cursor', '9');
    )sql"));
    // Edge 9 is superseded and gets no vector. Only edges 7 and 8 get one.
    for (int64_t cursor : {7, 8, 9}) terminal(cursor, "up_to_date");
    for (int64_t cursor : {7, 8}) vector(cursor, "edge_fact");
    for (const std::string table : kFulltextTables) {
      if (GetParam()) {
        // Uses FTS5's special-insert form to set the table's 'secure-delete' option to 1.
        ASSERT_TRUE(conn.execute("INSERT INTO " + table + "(" + table + ", rank) VALUES('secure-delete', 1)"));
      }
    }
  }

  // Each full-text table is in the mode it was in (one without rows is put in secure-delete
  // mode by the next step), and sound by its own check.
  void expect_tables_as_they_were() {
    // Expects each table's secure-delete setting to be as seeded. It also expects a table that had
    // no content rows to be switched to 1 once the file has reached version 31. FTS5's own
    // integrity-check must then pass on each table.
    for (const std::string table : kFulltextTables) {
      auto mode = conn.query_int64("SELECT v FROM " + table + "_config WHERE k = 'secure-delete'");
      // A query error makes value() throw. A missing row means the table has no content.
      const bool empty = !conn.query_int64("SELECT 1 FROM " + table + "_content LIMIT 1").value().has_value();
      const bool switched = empty && user_version(conn).value_or(0) >= 31;
      EXPECT_EQ(mode.value_or(std::nullopt), GetParam() || switched ? std::optional<int64_t>(1) : std::nullopt)
          << table;
      EXPECT_TRUE(conn.execute("INSERT INTO " + table + "(" + table + ", rank) VALUES('integrity-check', 1)"))
          << table << ": " << conn.last_error(0).message;
    }
  }

  void terminal(int64_t cursor, const char* state) {
    ASSERT_TRUE(conn.execute("INSERT INTO _korvane_projection_terminal(write_cursor, state) VALUES(?1, ?2)", cursor,
                             state));
  }
  void vector(int64_t cursor, const char* kind) {
    // The vector row's rowid is set equal to the cursor.
    ASSERT_TRUE(conn.execute("INSERT INTO _korvane_vector_rows(rowid, kind, write_cursor) VALUES(?1, ?2, ?1)", cursor,
                             kind));
  }

  // A NULL result prints as "?".
  std::string text(const std::string& sql) { return conn.query_text(sql)->value_or("?"); }
  // The cursors whose rows of `table` match `query`, in order.
  std::string matches(const std::string& table, const std::string& query) {
    // An empty string means that no row matched.
    return text("SELECT COALESCE(group_concat(write_cursor), '') FROM (SELECT write_cursor FROM " + table +
                " WHERE " + table + " MATCH '" + query + "' ORDER BY write_cursor)");
  }
  std::string terminals() {
    // Renders the rows as "cursor:state" pairs separated by spaces, in cursor order.
    return text("SELECT group_concat(write_cursor || ':' || state, ' ') FROM (SELECT * FROM "
                "_korvane_projection_terminal ORDER BY write_cursor)");
  }

  TempDir dir;
  sql::Connection conn = connect(dir.file("mem.db"));
};

// Before the step, a stored "alpha\nbravo" tokenises into "alpha" and "nbravo", because the
// backslash separates tokens. After the step, the decoded newline makes "bravo" a word of its own.
// Terminal rows 2 and 7 are removed, so their vectors are owed again. Row 4 stays because memo has
// no vectors, and rows 8 (expired), 9 (superseded) and 5 (failed) keep their states. The
// projection cursor moves from 9 down to 1, just below 2, the lowest cursor whose terminal row was
// removed. The vector rows themselves stay.
TEST_P(Step29, IndexesTheDecodedTextAndQueuesTheVectorsAgain) {
  auto migrated = migrate_with_event_sink(conn);
  ASSERT_TRUE(migrated.has_value());
  EXPECT_EQ(migrated->version_after, 31u);
  // Every full-text row of a JSON body with an escape holds its text; the others stay.
  EXPECT_EQ(text("SELECT body FROM search_index WHERE write_cursor = 2"),
            "{\"status\":\"open\",\"text\":\"alpha\nbravo M\u00fcller\"}");
  for (const char* table : {"search_index", "search_index_v2"}) {
    EXPECT_EQ(matches(table, "bravo"), "2") << table;
    EXPECT_EQ(matches(table, "m\u00fcller"), "2") << table;
    EXPECT_EQ(matches(table, "delta OR failed OR pending"), "4,5,6") << table;
    // Body 3 is not JSON, so it is indexed as written. The backslash separates "new" and "table"
    // into their own tokens.
    EXPECT_EQ(matches(table, "new OR table"), "3") << table;  // not JSON: as written, "\new"
    EXPECT_EQ(matches(table, "plain"), "1") << table;
  }
  // Only body 2 has a status: "open" among six rows in cursor order.
  EXPECT_EQ(text("SELECT group_concat(status, '|') FROM (SELECT status FROM search_index_v2 ORDER BY write_cursor)"),
            "|open||||");
  EXPECT_EQ(matches("search_index_edges", "hotel OR juliett OR lima"), "7,8,9");
  // The vectors of escaped bodies are owed again: a node's, and a current edge's; an
  // expired edge keeps its vector, a failed row its state.
  EXPECT_EQ(terminals(), "1:up_to_date 3:up_to_date 4:up_to_date 5:failed 8:up_to_date 9:up_to_date");
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"), "1");
  EXPECT_EQ(text("SELECT group_concat(write_cursor) FROM _korvane_vector_rows"), "1,2,3,7,8");
  expect_tables_as_they_were();
}

// The step is one transaction: a failure after the full-text rows were indexed again
// leaves the file as it was, at 28, and the next run does the whole step.
TEST_P(Step29, AFailureLeavesTheFileAsItWas) {
  // The trigger aborts any delete from the terminal table, so step 29 fails after re-indexing. The
  // whole step is rolled back: "bravo" and "hotel" find nothing, and the terminal rows and cursor
  // are as before.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE DELETE ON _korvane_projection_terminal BEGIN SELECT RAISE(ABORT, 'no'); END"));
  const std::string before = terminals();
  auto failed = migrate_with_event_sink(conn);
  ASSERT_FALSE(failed.has_value());
  const auto& step = std::get<StepFailed>(failed.error());
  EXPECT_EQ(step.reports.back().step_id, 29u);
  EXPECT_EQ(step.version_after, 28u);
  EXPECT_EQ(matches("search_index", "bravo"), "");
  EXPECT_EQ(matches("search_index_edges", "hotel"), "");
  EXPECT_EQ(terminals(), before);
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"), "9");

  expect_tables_as_they_were();

  ASSERT_TRUE(conn.execute_batch("DROP TRIGGER refuse"));
  // Once the trigger is dropped, the same file migrates fully and the decoded words become
  // searchable.
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  EXPECT_EQ(matches("search_index", "bravo"), "2");
  EXPECT_EQ(matches("search_index_edges", "hotel"), "7");
  expect_tables_as_they_were();
}

// Rows are read a bounded chunk at a time: every row of a table larger than a chunk, with
// rowids that are not the write cursors, is indexed again.
TEST_P(Step29, ReindexesTablesLargerThanAChunk) {
  // Adds 1000 rows (i = 100 to 1099) with rowid i*7, so rowids differ from write cursors.
  // json_object stores char(10) as the escape \n, so before the step "nmike" would be a token.
  // Afterwards, all 1000 match "mike*" and none match "nmike*".
  ASSERT_TRUE(conn.execute_batch(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1099)
    INSERT INTO search_index(rowid, body, kind, write_cursor)
      SELECT i * 7, json_object('text', 'line ' || i || char(10) || 'mike' || i), 'note', i FROM n;
  )sql"));
  ASSERT_TRUE(migrate_with_event_sink(conn).has_value());
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'mike*'")->value_or(-1),
            1000);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'nmike*'")->value_or(-1), 0);
  expect_tables_as_they_were();
}

// Runs every Step29 test once without and once with secure-delete mode.
INSTANTIATE_TEST_SUITE_P(AsWrittenAndAfterAnErasure, Step29, ::testing::Bool());

// Step 31: a new file's full-text tables start in secure-delete mode with their keys
// marked sound, so its first erasure takes the cheaper road; a file whose table holds rows
// keeps that table's mode (its first erasure switches it), its empty tables are switched.
// Both get the indexes that erasures, purges and boundary reads look up.
TEST(Migrations, Step31StartsEmptyFulltextTablesInSecureDeleteModeAndAddsTheLookupIndexes) {
  // Returns the value of the secure-delete config row, or nullopt if the row is absent. value()
  // throws if the query fails.
  const auto mode = [](sql::Connection& conn, const std::string& table) {
    return conn.query_int64("SELECT v FROM " + table + "_config WHERE k = 'secure-delete'").value();
  };
  const auto sound = [](sql::Connection& conn) {
    return conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1", kFulltextKeysSoundKey).value();
  };
  const auto has_index = [](sql::Connection& conn, const std::string& name) {
    return conn.query_int64("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", name)->has_value();
  };
  const char* const indexes[] = {"canonical_nodes_logical_id_idx",        "canonical_edges_logical_id_idx",
                                 "canonical_edges_superseded_at_idx",     "canonical_nodes_valid_from_idx",
                                 "canonical_nodes_valid_until_idx",       "search_index_content_write_cursor",
                                 "search_index_v2_content_write_cursor",  "search_index_edges_content_write_cursor",
                                 "property_search_index_content_write_cursor"};
  // A new file ends with all four full-text tables in secure-delete mode, the soundness key set to
  // "1", and every lookup index present.
  TempDir dir;
  auto fresh = connect(dir.file("new.db"));
  ASSERT_TRUE(migrate_with_event_sink(fresh).has_value());
  for (const std::string table : kFulltextTables) EXPECT_EQ(mode(fresh, table), std::optional<int64_t>(1)) << table;
  EXPECT_EQ(sound(fresh), std::optional<std::string>("1"));
  for (const char* index : indexes) EXPECT_TRUE(has_index(fresh, index)) << index;

  // At version 30, search_index is given one row. After step 31, that table has no secure-delete
  // setting while the three empty tables have 1. The soundness key is absent, the indexes are
  // added, and the row still matches "kept".
  auto older = connect(dir.file("older.db"));
  migrate_to(older, 30);
  ASSERT_TRUE(older.execute_batch(
      "INSERT INTO canonical_nodes(write_cursor, kind, body) VALUES (1, 'note', 'kept words');"
      "INSERT INTO search_index(body, kind, write_cursor) VALUES ('kept words', 'note', 1);"));
  ASSERT_TRUE(migrate_with_event_sink(older).has_value());
  EXPECT_EQ(mode(older, "search_index"), std::nullopt);
  for (const std::string table : {"search_index_v2", "search_index_edges", "property_search_index"}) {
    EXPECT_EQ(mode(older, table), std::optional<int64_t>(1)) << table;
  }
  EXPECT_EQ(sound(older), std::nullopt);
  for (const char* index : indexes) EXPECT_TRUE(has_index(older, index)) << index;
  EXPECT_EQ(older.query_int64("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'kept'")->value_or(-1), 1);
}

}  // namespace
}  // namespace korvane::schema
