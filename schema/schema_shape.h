// What a database file at a schema version holds: the tables that the steps up to that
// version create, each of its kind (an ordinary table, or a virtual table of its module)
// and with its columns, and the indexes they create, each with its stored definition; and
// where a file departs from that (ShapeMismatch, index_as_made). The shape of a version is
// taken from the steps themselves, run once per process on an empty database in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"
#include "schema/migration_runner.h"

namespace korvane::schema {

// Reads the file's schema only. A file matches when it holds every table that the steps of
// `registry` up to `version` create, of the same kind, and with every one of its columns
// (a virtual table with exactly its columns, in their order). Tables of its own beside
// them, and columns added to an ordinary table, are the file's business. Version 0 asks
// for nothing. An SQLite failure reading the schema is returned as such.
sql::SqlResult<std::optional<ShapeMismatch>> check_schema_shape(
    sql::Connection& conn, uint32_t version, std::span<const MigrationStep> registry = migration_registry());

// The schema versions whose tables a file holds: the newest version `high` whose shape
// it matches (check_schema_shape), and the oldest version `low` whose steps make the same
// tables and columns as `high`'s. A file at one of them cannot be told from a file at
// another by its tables; when `low` equals `high` its tables say its version.
struct ShapeVersions {
  uint32_t low = 0;
  uint32_t high = 0;
};
sql::SqlResult<std::optional<ShapeVersions>> versions_of_shape(
    sql::Connection& conn, std::span<const MigrationStep> registry = migration_registry());

// One object of a schema as SQLite stores it in sqlite_schema: a table (ordinary or
// virtual), view, index or trigger, its name, the table it belongs to (its own name for a
// table), its CREATE statement as stored, and, for a table, its columns in order.
struct StoredObject {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
  std::vector<std::string> columns;
  bool shadow = false;  // a table a virtual table keeps its rows in ("search_index_data")
};
using StoredObjects = std::map<std::string, StoredObject, std::less<>>;

// Every object the steps of `registry` up to `version` make, by name, as the pinned SQLite
// stores it (an ALTER TABLE's column added into its table's statement): the schema of the
// steps run on an empty database in memory, once per process. SQLite's own tables and the
// indexes SQLite makes for a table's constraints are left out.
sql::SqlResult<std::shared_ptr<const StoredObjects>> reference_objects(
    uint32_t version, std::span<const MigrationStep> registry = migration_registry());

// An index as a step makes it: its name, its table and its CREATE statement.
struct IndexShape {
  std::string name;
  std::string table;
  std::string sql;
  friend bool operator==(const IndexShape&, const IndexShape&) = default;
};

// The index `name` as the steps of `registry` up to `version` make it; none when none of
// them creates it.
sql::SqlResult<std::optional<IndexShape>> reference_index(std::string_view name, uint32_t version,
                                                          std::span<const MigrationStep> registry = migration_registry());

// Whether the file holds `index` as its step makes it: an index of that name on that
// table, made by the same statement (letter case and blanks aside).
sql::SqlResult<bool> index_as_made(sql::Connection& conn, const IndexShape& index);

}  // namespace korvane::schema
