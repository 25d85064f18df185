/*
 * Checks a SQLite file's stored schema version against a registry of steps and applies the missing
 * steps in order. migrate_with_event_sink first calls check_before_migration. That check refuses a
 * version above the registry's last step, and version 0 over engine tables, where it attaches the
 * version range the tables match so way_out can suggest restoring it. It also refuses a nonzero
 * version whose tables differ from what the steps make. Each remaining step then goes through
 * apply_one, which commits the step's SQL, its rewrite and its new user_version together, so a
 * failure leaves the file at the last committed step.
 */
#include "schema/migration_runner.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "schema/schema_shape.h"

namespace korvane::schema {

uint64_t duration_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative count is turned into 0 here instead of wrapping in the unsigned cast below.
  if (elapsed.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<uint64_t>(ms);
}

std::expected<uint32_t, MigrationMessage> user_version(sql::Connection& conn) {
  auto value = conn.query_int64("PRAGMA user_version");
  if (!value) return std::unexpected(MigrationMessage{"could not read schema version", "", value.error()});
  // The query ran but gave no value.
  if (!value->has_value()) return std::unexpected(MigrationMessage{"could not read schema version"});
  int64_t v = **value;
  // A stored value such as -5 or 4294967296 is refused, and the value read goes into the finding.
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::unexpected(MigrationMessage{
        "could not read schema version",
        "has the schema version " + std::to_string(v) + " (its PRAGMA user_version), which is " +
            (v < 0 ? "negative" : "above the largest") + ": no version of korvane stores such a schema version"});
  }
  return static_cast<uint32_t>(v);
}

sql::SqlResult<void> apply_one(sql::Connection& conn, const MigrationStep& step) {
  // IMMEDIATE takes SQLite's write lock at once, so no other writer can slip in between the step's
  // reads and writes.
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  auto body = conn.execute_batch(step.sql);
  // The rewrite runs only after the SQL succeeded, inside the same transaction.
  if (body && step.rewrite) body = step.rewrite(conn);
  // The version bump sits in the same transaction as the step's changes, so both commit or both
  // roll back.
  if (body) body = conn.pragma_update("user_version", std::to_string(step.version));
  if (!body) {
    (void)conn.execute_batch("ROLLBACK");
    return body;
  }
  return conn.execute_batch("COMMIT");
}

std::string VersionContradicted::way_out(const std::string& path) const {
  // shape_high stays 0 when the tables matched no version, so there is no advice to give.
  if (shape_high == 0) return {};
  const std::string high = std::to_string(shape_high);
  if (shape_low == shape_high) {
    return ". Its tables are exactly those of schema version " + high +
           ": a copy made with sqlite3's .dump loses PRAGMA user_version, and sqlite3 \"" + path +
           "\" \"PRAGMA user_version=" + high + "\" gives it back, after which the file opens as it was";
  }
  return ". Its tables are those of schema versions " + std::to_string(shape_low) + " to " + high +
         ", which they do not tell apart. A copy made with sqlite3's .dump loses PRAGMA user_version: read the "
         "version of the file it was copied from (sqlite3 <that file> \"PRAGMA user_version\") and give it to this "
         "one (sqlite3 \"" + path + "\" \"PRAGMA user_version=N\"), after which the file opens as it was";
}

std::string VersionContradicted::describe() const {
  std::string text = "user_version is " + std::to_string(version) + " but the database already holds";
  for (size_t i = 0; i < tables.size(); ++i) text += (i == 0 ? " " : ", ") + tables[i];
  return text + "; its schema version was reset, and migrating it again would fail part-way";
}

namespace {

// The tables of the engine present in the file, by name.
sql::SqlResult<std::vector<std::string>> engine_tables_present(sql::Connection& conn) {
  auto names = table_names(conn);
  if (!names) return names;
  // A file holding only another application's tables yields an empty list, and the caller then
  // treats it as new.
  std::erase_if(*names, [](const std::string& name) { return !is_engine_table(name); });
  return names;
}

}  // namespace

sql::SqlResult<std::vector<std::string>> table_names(sql::Connection& conn) {
  // The escaped '_' excludes only names that literally start with "sqlite_", not names such as
  // "sqliteX".
  return conn.query_texts(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY name");
}

bool is_engine_table(std::string_view name) {
  static constexpr std::string_view kCreated[] = {
      "canonical_nodes", "canonical_edges", "operational_collections", "operational_mutations",
      "operational_state", "search_index", "search_index_edges", "search_index_v2", "canonical_attributes",
      "property_search_index", "vector_default"};
  // Any name with this prefix counts, so tables added by a newer build are recognized too.
  if (name.starts_with("_korvane_")) return true;
  return std::find(std::begin(kCreated), std::end(kCreated), name) != std::end(kCreated);
}

std::expected<uint32_t, SchemaMigrationError> check_before_migration(sql::Connection& conn,
                                                                     std::span<const MigrationStep> registry) {
  auto start = user_version(conn);
  if (!start) return std::unexpected(SchemaMigrationError(start.error()));
  // With an empty registry the supported version is 0, so any nonzero stored version is too new.
  const uint32_t supported = registry.empty() ? 0 : registry.back().version;
  if (*start > supported) return std::unexpected(SchemaMigrationError(TooNew{*start, supported}));
  if (*start == 0) {
    auto present = engine_tables_present(conn);
    if (!present) {
      return std::unexpected(SchemaMigrationError(MigrationMessage{"could not read schema version", "", present.error()}));
    }
    if (!present->empty()) {
      VersionContradicted contradicted{0, std::move(*present)};
      // (A failure to read the shape only leaves the way out unsaid.)
      if (auto shape = versions_of_shape(conn, registry); shape && *shape) {
        // The shape only feeds way_out: if reading it fails, both bounds stay 0 and way_out
        // returns empty.
        contradicted.shape_low = (*shape)->low;
        contradicted.shape_high = (*shape)->high;
      }
      return std::unexpected(SchemaMigrationError(std::move(contradicted)));
    }
    return *start;
  }
  auto mismatch = check_schema_shape(conn, *start, registry);
  if (!mismatch) {
    return std::unexpected(SchemaMigrationError(
        MigrationMessage{"could not read the database schema",
                         "has tables that could not be read (" + mismatch.error().message + ")", mismatch.error()}));
  }
  if (*mismatch) return std::unexpected(SchemaMigrationError(std::move(**mismatch)));
  return *start;
}

std::expected<MigrationReport, SchemaMigrationError> migrate_with_event_sink(sql::Connection& conn,
                                                                             std::span<const MigrationStep> registry) {
  auto start = check_before_migration(conn, registry);
  if (!start) return std::unexpected(std::move(start.error()));

  MigrationReport report;
  report.version_before = *start;
  uint32_t prev = *start;
  for (const MigrationStep& step : registry) {
    // Steps at or below the stored version are already in the file.
    if (step.version <= *start) continue;
    // A gap stops the run. Steps before the gap stay committed: with a start of 10 and a gap after
    // 20, the file is left at 20.
    if (step.version != prev + 1) {
      return std::unexpected(SchemaMigrationError(MigrationMessage{"migration registry is not contiguous"}));
    }
    auto began = std::chrono::steady_clock::now();
    auto applied = apply_one(conn, step);
    // The report is pushed before the failure check, so a failed step is last in the list with
    // failed set.
    report.steps.push_back(MigrationStepReport{step.version, duration_ms(began), !applied});
    if (!applied) {
      // The version is read again after the rollback. If that read fails, prev is used: the last
      // step committed in this run, or the start.
      auto after = user_version(conn);
      std::string reason = applied.error().message;
      return std::unexpected(SchemaMigrationError(
          StepFailed{std::move(report.steps), *start, after ? *after : prev, std::move(reason), applied.error()}));
    }
    prev = step.version;
  }
  // version_after is read back from the file instead of taken from prev.
  auto after = user_version(conn);
  if (!after) return std::unexpected(SchemaMigrationError(after.error()));
  report.version_after = *after;
  return report;
}

}  // namespace korvane::schema
