// The schema migration runner: applies every registered step above the stored
// `PRAGMA user_version`, each in its own BEGIN IMMEDIATE transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane::schema {

inline constexpr uint32_t kSupportedSchemaVersion = 31;

struct MigrationStep {
  std::string_view sql;  // one or more statements, run as one batch
  uint32_t version = 0;
  // Work that SQL alone cannot do, run after `sql` inside the step's transaction.
  sql::SqlResult<void> (*rewrite)(sql::Connection&) = nullptr;
};

struct MigrationStepReport {
  uint32_t step_id = 0;
  uint64_t duration_ms = 0;
  bool failed = false;
  friend bool operator==(const MigrationStepReport&, const MigrationStepReport&) = default;
};

struct MigrationReport {
  std::vector<MigrationStepReport> steps;
  uint32_t version_before = 0;
  uint32_t version_after = 0;
};

// The runner's failure. Too new: the file was migrated by a build with more steps (a newer
// version), whose meaning of the file this build does not know.
struct TooNew {
  uint32_t found = 0;
  uint32_t supported = kSupportedSchemaVersion;
};
struct MigrationMessage {
  std::string message;  // "could not read schema version", "migration registry is not contiguous"
  // What was read, said of the file, when a value was read and refused: "has the schema
  // version -5 (...), which is negative". Empty otherwise.
  std::string finding;
  // The SQLite failure of the read, when one failed.
  std::optional<sql::SqliteError> failure;
};
struct StepFailed {
  std::vector<MigrationStepReport> reports;  // the failed step last, with `failed` set
  uint32_t version_before = 0;
  uint32_t version_after = 0;
  std::string reason;  // SQLite's message of the step's failure
  sql::SqliteError failure;  // the failure itself
};
// A file whose stored version says it was never migrated while tables of a migrated
// database are present (the version was reset): re-applying the steps would fail part-way
// on every open, so none is run.
struct VersionContradicted {
  uint32_t version = 0;
  std::vector<std::string> tables;  // the tables found, by name
  // The versions whose tables the file holds (versions_of_shape): when one alone, the
  // version it was at (a copy made by "sqlite3 .dump" loses PRAGMA user_version).
  uint32_t shape_low = 0;
  uint32_t shape_high = 0;
  std::string describe() const;
  // What gives the file at `path` its version back, said once its tables have shown
  // which it is; else how to find it. Empty when its tables match no version.
  std::string way_out(const std::string& path) const;
};
// A file at a version above 0 that lacks what the steps up to that version create: another
// application's database whose version number happens to be in range, or a file of the
// engine that lost a table. Running the remaining steps into it would write to a file the
// engine cannot take as its own, so none is run (check_schema_shape tells what differs).
struct ShapeMismatch {
  uint32_t version = 0;
  std::vector<std::string> missing_tables;  // absent, in the order the steps create them
  // Present under the name, but not as the steps make them: one finding each
  // ("canonical_nodes lacks the columns write_cursor, kind and body (it has x and y)").
  std::vector<std::string> other_tables;
  // "it lacks the tables a, b and 3 more; canonical_nodes lacks the columns ..."
  std::string describe() const;
  friend bool operator==(const ShapeMismatch&, const ShapeMismatch&) = default;
};
using SchemaMigrationError = std::variant<TooNew, MigrationMessage, StepFailed, VersionContradicted, ShapeMismatch>;

// The 30 steps of the database schema, versions 1..30 in order.
std::span<const MigrationStep> migration_registry();

// "PRAGMA user_version" as an unsigned 32-bit value; any failure (a negative or too large
// value included) is the message "could not read schema version", with the value read as
// its finding when there was one.
std::expected<uint32_t, MigrationMessage> user_version(sql::Connection& conn);

// Runs one step (its SQL, then its rewrite) in its own BEGIN IMMEDIATE transaction,
// setting user_version to the step's version before COMMIT.
sql::SqlResult<void> apply_one(sql::Connection& conn, const MigrationStep& step);

// Elapsed whole milliseconds since `start`, saturating.
uint64_t duration_ms(std::chrono::steady_clock::time_point start);

// The names of the file's tables (SQLite's own excluded), in name order.
sql::SqlResult<std::vector<std::string>> table_names(sql::Connection& conn);

// Whether a table of this name is one of the engine's: created by a step, or the vector
// table the engine adds. Every name beginning "_korvane_" counts, so the tables a newer
// version adds count too. A file of any version holds at least one (step 1 creates one).
bool is_engine_table(std::string_view name);

// What the runner checks before its first step, reading only: the stored version (its
// read failing, or a negative or too large value, is the message error), a version above
// the registry's last step (too new), version 0 over tables of the engine (the version
// was reset), and a version above 0 whose tables are not what the steps up to it create
// (check_schema_shape). Gives the stored version.
std::expected<uint32_t, SchemaMigrationError> check_before_migration(
    sql::Connection& conn, std::span<const MigrationStep> registry = migration_registry());

// The runner. It emits no events; its reports are its only account. What
// check_before_migration refuses is refused before any step runs, untouched.
std::expected<MigrationReport, SchemaMigrationError> migrate_with_event_sink(
    sql::Connection& conn, std::span<const MigrationStep> registry = migration_registry());

}  // namespace korvane::schema
