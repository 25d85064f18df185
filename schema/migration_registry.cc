// The 31 steps of the database schema. The database only moves forward, one committed
// step at a time; `PRAGMA user_version` is the number of the last step applied.
#include <array>

#include "schema/fulltext_tables.h"
#include "schema/json_text_reindex.h"
#include "schema/migration_runner.h"

namespace korvane::schema {

namespace {

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_migrations (
  step_id INTEGER PRIMARY KEY,
  applied_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS canonical_nodes (
  write_cursor INTEGER NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS canonical_edges (
  write_cursor INTEGER NOT NULL,
  kind TEXT NOT NULL,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL
);
)sql";

constexpr std::string_view kStep3 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_embedder_profiles (
  profile TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  revision TEXT NOT NULL,
  dimension INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS operational_collections (
  name TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('append_only_log', 'latest_state')),
  schema_json TEXT NOT NULL,
  retention_json TEXT NOT NULL,
  format_version INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS operational_mutations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_name TEXT NOT NULL,
  record_key TEXT NOT NULL,
  op_kind TEXT NOT NULL CHECK(op_kind = 'append'),
  payload_json TEXT NOT NULL,
  schema_id TEXT,
  write_cursor INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS operational_state (
  collection_name TEXT NOT NULL,
  record_key TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  schema_id TEXT,
  write_cursor INTEGER NOT NULL,
  PRIMARY KEY(collection_name, record_key)
);
CREATE TABLE IF NOT EXISTS _korvane_open_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO operational_collections(name, kind, schema_json, retention_json, format_version, created_at)
VALUES ('projection_failures', 'append_only_log', '{"type":"object"}', '{}', 1, 0);
)sql";

constexpr std::string_view kStep5 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(
  body,
  kind UNINDEXED,
  write_cursor UNINDEXED
);
)sql";

constexpr std::string_view kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_projection_state (
  kind TEXT PRIMARY KEY,
  last_enqueued_cursor INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS _korvane_vector_kinds (
  kind TEXT PRIMARY KEY,
  profile TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS _korvane_vector_rows (
  rowid INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  write_cursor INTEGER NOT NULL UNIQUE
);
)sql";

constexpr std::string_view kStep7 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_projection_terminal (
  write_cursor INTEGER PRIMARY KEY,
  state TEXT NOT NULL CHECK(state IN ('failed', 'up_to_date'))
);
)sql";

constexpr std::string_view kStep8 = R"sql(
ALTER TABLE canonical_nodes ADD COLUMN source_id TEXT;
ALTER TABLE canonical_edges ADD COLUMN source_id TEXT;
CREATE INDEX IF NOT EXISTS canonical_nodes_source_id_idx ON canonical_nodes(source_id);
CREATE INDEX IF NOT EXISTS canonical_edges_source_id_idx ON canonical_edges(source_id);
)sql";

// A guard with no lasting change: vector rows of kinds outside the early set stop here.
constexpr std::string_view kStep9 = R"sql(
CREATE TEMP TABLE _vec0_migration_assertion(
  check_passes INTEGER NOT NULL CHECK(check_passes = 1)
);
INSERT INTO _vec0_migration_assertion(check_passes)
SELECT CASE WHEN EXISTS (
  SELECT 1 FROM _korvane_vector_rows
  WHERE kind NOT IN ('email','article','paper','meeting','note','todo','doc')
) THEN 0 ELSE 1 END;
DROP TABLE _vec0_migration_assertion;
)sql";

constexpr std::string_view kStep10 = R"sql(
ALTER TABLE _korvane_embedder_profiles ADD COLUMN mean_vec BLOB;
)sql";

// Tokenizer upgrade of the node FTS table; it is refilled by the one-shot re-tokenization.
constexpr std::string_view kStep11 = R"sql(
DROP TABLE IF EXISTS search_index;
CREATE VIRTUAL TABLE search_index USING fts5(
  body,
  kind UNINDEXED,
  write_cursor UNINDEXED,
  tokenize = 'porter unicode61 remove_diacritics 2'
);
)sql";

constexpr std::string_view kStep12 = R"sql(
ALTER TABLE canonical_nodes ADD COLUMN logical_id TEXT;
ALTER TABLE canonical_nodes ADD COLUMN superseded_at INTEGER;
ALTER TABLE canonical_edges ADD COLUMN logical_id TEXT;
ALTER TABLE canonical_edges ADD COLUMN superseded_at INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS canonical_nodes_logical_active_idx
  ON canonical_nodes(logical_id) WHERE superseded_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS canonical_edges_logical_active_idx
  ON canonical_edges(logical_id) WHERE superseded_at IS NULL;
CREATE INDEX IF NOT EXISTS canonical_nodes_kind_idx ON canonical_nodes(kind);
CREATE INDEX IF NOT EXISTS canonical_edges_from_id_idx ON canonical_edges(from_id);
CREATE INDEX IF NOT EXISTS canonical_edges_to_id_idx ON canonical_edges(to_id);
)sql";

constexpr std::string_view kStep13 = R"sql(
CREATE INDEX IF NOT EXISTS operational_mutations_collection_id_idx
  ON operational_mutations(collection_name, id);
)sql";

constexpr std::string_view kStep14 = R"sql(
ALTER TABLE canonical_edges ADD COLUMN body TEXT;
ALTER TABLE canonical_edges ADD COLUMN t_valid TEXT;
ALTER TABLE canonical_edges ADD COLUMN t_invalid TEXT;
ALTER TABLE canonical_edges ADD COLUMN confidence REAL;
ALTER TABLE canonical_edges ADD COLUMN extractor_model_id TEXT;
CREATE VIRTUAL TABLE IF NOT EXISTS search_index_edges USING fts5(
  body,
  kind UNINDEXED,
  write_cursor UNINDEXED,
  tokenize = 'porter unicode61 remove_diacritics 2'
);
)sql";

constexpr std::string_view kStep15 = R"sql(
ALTER TABLE canonical_edges ADD COLUMN temporal_fallback INTEGER;
)sql";

constexpr std::string_view kStep16 = R"sql(
ALTER TABLE canonical_nodes ADD COLUMN row_kind TEXT NOT NULL DEFAULT 'leaf';
)sql";

constexpr std::string_view kStep17 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS search_index_v2 USING fts5(
  kind,
  body,
  status,
  write_cursor UNINDEXED,
  tokenize = 'porter unicode61 remove_diacritics 2'
);
INSERT INTO search_index_v2(kind, body, status, write_cursor)
SELECT kind, body,
       CASE WHEN json_valid(body) THEN COALESCE(json_extract(body, '$.status'), '') ELSE '' END,
       write_cursor
FROM canonical_nodes;
)sql";

constexpr std::string_view kStep18 = R"sql(
ALTER TABLE canonical_nodes ADD COLUMN importance REAL;
)sql";

constexpr std::string_view kStep19 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_embed_probe (
  probe_ordinal INTEGER PRIMARY KEY,
  probe_text TEXT NOT NULL,
  reference_vec BLOB NOT NULL,
  embedder_name TEXT NOT NULL,
  embedder_revision TEXT NOT NULL,
  dim INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep20 = R"sql(
ALTER TABLE canonical_nodes ADD COLUMN state TEXT NOT NULL DEFAULT 'active';
ALTER TABLE canonical_nodes ADD COLUMN reason TEXT;
CREATE INDEX IF NOT EXISTS canonical_nodes_state_active_idx
  ON canonical_nodes(write_cursor) WHERE state = 'active';
)sql";

constexpr std::string_view kStep21 = R"sql(
UPDATE canonical_nodes SET source_id = '_legacy:pre-0.8.20' WHERE source_id IS NULL AND logical_id IS NULL;
UPDATE canonical_edges SET source_id = '_legacy:pre-0.8.20' WHERE source_id IS NULL;
)sql";

constexpr std::string_view kStep22 = R"sql(
ALTER TABLE canonical_nodes ADD COLUMN valid_from INTEGER;
ALTER TABLE canonical_nodes ADD COLUMN valid_until INTEGER;
CREATE INDEX IF NOT EXISTS canonical_nodes_validity_idx
  ON canonical_nodes(valid_from, valid_until) WHERE superseded_at IS NULL AND state = 'active';
)sql";

// Edge times become integer epoch seconds; existing edges are dropped, not converted.
constexpr std::string_view kStep23 = R"sql(
INSERT OR REPLACE INTO _korvane_open_state(key, value)
SELECT 'tc33_reserved_write_cursor', CAST(MAX(write_cursor) AS TEXT)
FROM canonical_edges
HAVING MAX(write_cursor) IS NOT NULL;
DELETE FROM search_index_edges;
INSERT OR IGNORE INTO _korvane_projection_terminal(write_cursor, state)
SELECT write_cursor, 'up_to_date' FROM canonical_edges;
DELETE FROM _korvane_vector_rows WHERE write_cursor IN (SELECT write_cursor FROM canonical_edges);
DROP TABLE canonical_edges;
CREATE TABLE canonical_edges (
  write_cursor INTEGER NOT NULL,
  kind TEXT NOT NULL,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  source_id TEXT,
  logical_id TEXT,
  superseded_at INTEGER,
  body TEXT,
  t_valid INTEGER CHECK (t_valid IS NULL OR typeof(t_valid) = 'integer'),
  t_invalid INTEGER CHECK (t_invalid IS NULL OR typeof(t_invalid) = 'integer'),
  confidence REAL,
  extractor_model_id TEXT,
  temporal_fallback INTEGER
);
CREATE INDEX IF NOT EXISTS canonical_edges_source_id_idx ON canonical_edges(source_id);
CREATE UNIQUE INDEX IF NOT EXISTS canonical_edges_logical_active_idx
  ON canonical_edges(logical_id) WHERE superseded_at IS NULL;
CREATE INDEX IF NOT EXISTS canonical_edges_from_id_idx ON canonical_edges(from_id);
CREATE INDEX IF NOT EXISTS canonical_edges_to_id_idx ON canonical_edges(to_id);
)sql";

// Projection registry and attribute projections: shape only, no backfill.
constexpr std::string_view kStep24 = R"sql(
CREATE TABLE _korvane_projection_registry (
  name TEXT PRIMARY KEY,
  roles TEXT NOT NULL,
  fts_tokenizer TEXT,
  vector_embedder TEXT,
  vector_declared INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE canonical_attributes (
  write_cursor INTEGER NOT NULL,
  attr_name TEXT NOT NULL,
  attr_value TEXT
);
CREATE INDEX canonical_attributes_name_value_idx ON canonical_attributes(attr_name, attr_value);
CREATE INDEX canonical_attributes_cursor_idx ON canonical_attributes(write_cursor);
CREATE VIRTUAL TABLE property_search_index USING fts5(
  attr_value,
  attr_name UNINDEXED,
  write_cursor UNINDEXED,
  tokenize = 'porter unicode61 remove_diacritics 2'
);
)sql";

constexpr std::string_view kStep25 = R"sql(
ALTER TABLE _korvane_projection_registry ADD COLUMN source TEXT;
)sql";

constexpr std::string_view kStep26 = R"sql(
CREATE INDEX IF NOT EXISTS canonical_nodes_write_cursor_idx ON canonical_nodes(write_cursor);
CREATE INDEX IF NOT EXISTS canonical_edges_write_cursor_idx ON canonical_edges(write_cursor);
)sql";

// Node versions whose lifecycle state a transition set, and the vector table's live flag.
// From this step on every transition marks the version it moves, and every writer of the
// vector table keeps the flag. Earlier builds kept neither, or kept them in files an even
// earlier build then wrote to without them:
// - marks of rows that are gone are dropped (a later row can take a deleted row's cursor);
// - the versions the file shows a transition set are marked: a deleted one (no write
//   creates one), and an active one whose newest older version under another source is
//   pending (taken as moved from pending; the file cannot tell it from one written active);
// - the live flag is derived again from the canonical rows by the next open, which also
//   creates the flag where the table has none (the table is the engine's, not a step's).
constexpr std::string_view kStep27 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_transition_marks(write_cursor INTEGER PRIMARY KEY);
DELETE FROM _korvane_transition_marks WHERE write_cursor NOT IN (SELECT write_cursor FROM canonical_nodes);
INSERT OR IGNORE INTO _korvane_transition_marks(write_cursor)
SELECT write_cursor FROM canonical_nodes WHERE logical_id IS NOT NULL AND state = 'deleted';
WITH changes AS (
  SELECT write_cursor, logical_id, state,
         CASE WHEN ROW_NUMBER() OVER w = 1 OR source_id IS NOT LAG(source_id) OVER w THEN 1 ELSE 0 END AS changed
  FROM canonical_nodes WHERE logical_id IS NOT NULL
  WINDOW w AS (PARTITION BY logical_id ORDER BY write_cursor)),
versions AS (
  SELECT write_cursor, logical_id, state,
         SUM(changed) OVER (PARTITION BY logical_id ORDER BY write_cursor) AS run
  FROM changes),
run_ends AS (
  SELECT logical_id, run, state FROM (
    SELECT logical_id, run, state,
           ROW_NUMBER() OVER (PARTITION BY logical_id, run ORDER BY write_cursor DESC) AS from_end
    FROM versions)
  WHERE from_end = 1)
INSERT OR IGNORE INTO _korvane_transition_marks(write_cursor)
SELECT v.write_cursor FROM versions v
JOIN run_ends r ON r.logical_id = v.logical_id AND r.run = v.run - 1
WHERE v.state = 'active' AND r.state = 'pending';
DELETE FROM _korvane_open_state WHERE key = 'vector_live_flags_derived';
)sql";

// The telemetry files the query records of this file's engines went to: an erasure
// redacts every one of them, telemetry enabled or not.
constexpr std::string_view kStep28 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_telemetry_files(path TEXT PRIMARY KEY);
)sql";

// The full-text tables and the embedder read a JSON body's text with its string escapes
// decoded: the rows and vectors of bodies that hold an escape are made again (in C++:
// reindex_json_text).
constexpr std::string_view kStep29 = R"sql(
-- the work is the step's rewrite
)sql";

// The epochs of the sessions that wrote to each remembered telemetry file: their query ids
// mark the records of this database, and an erasure rewrites only a file that holds one.
// The files remembered before are forgotten, having none.
constexpr std::string_view kStep30 = R"sql(
CREATE TABLE IF NOT EXISTS _korvane_telemetry_sessions(
  path TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  PRIMARY KEY(path, epoch)
) WITHOUT ROWID;
DELETE FROM _korvane_telemetry_files;
)sql";

// Every version of a logical id, the edges a cursor superseded, every window bound and
// the stored rows of each full-text table by write cursor are reached through an index,
// so that an erasure, a purge and a read of crossed boundaries cost what they touch. The
// indexes of superseding cursors and of window bounds hold only rows that have one. Then
// a new file's full-text tables start in secure-delete mode (in C++:
// start_empty_tables_in_secure_delete_mode).
constexpr std::string_view kStep31 = R"sql(
CREATE INDEX IF NOT EXISTS canonical_nodes_logical_id_idx ON canonical_nodes(logical_id);
CREATE INDEX IF NOT EXISTS canonical_edges_logical_id_idx ON canonical_edges(logical_id);
CREATE INDEX IF NOT EXISTS canonical_edges_superseded_at_idx ON canonical_edges(superseded_at)
  WHERE superseded_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS canonical_nodes_valid_from_idx ON canonical_nodes(valid_from)
  WHERE valid_from IS NOT NULL;
CREATE INDEX IF NOT EXISTS canonical_nodes_valid_until_idx ON canonical_nodes(valid_until)
  WHERE valid_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS search_index_content_write_cursor ON search_index_content(c2);
CREATE INDEX IF NOT EXISTS search_index_v2_content_write_cursor ON search_index_v2_content(c3);
CREATE INDEX IF NOT EXISTS search_index_edges_content_write_cursor ON search_index_edges_content(c2);
CREATE INDEX IF NOT EXISTS property_search_index_content_write_cursor ON property_search_index_content(c2);
)sql";

constexpr std::array<MigrationStep, 31> kRegistry = {{
    {kStep1, 1},   {kStep2, 2},   {kStep3, 3},   {kStep4, 4},   {kStep5, 5},   {kStep6, 6},   {kStep7, 7},
    {kStep8, 8},   {kStep9, 9},   {kStep10, 10}, {kStep11, 11}, {kStep12, 12}, {kStep13, 13}, {kStep14, 14},
    {kStep15, 15}, {kStep16, 16}, {kStep17, 17}, {kStep18, 18}, {kStep19, 19}, {kStep20, 20}, {kStep21, 21},
    {kStep22, 22}, {kStep23, 23}, {kStep24, 24}, {kStep25, 25}, {kStep26, 26}, {kStep27, 27}, {kStep28, 28},
    {kStep29, 29, reindex_json_text}, {kStep30, 30}, {kStep31, 31, start_empty_tables_in_secure_delete_mode},
}};
static_assert(kRegistry.back().version == kSupportedSchemaVersion);

}  // namespace

std::span<const MigrationStep> migration_registry() { return kRegistry; }

}  // namespace korvane::schema
