/*
 * Checks a stored projection registry against the rules and limits that configure_projections
 * enforces, and turns the first breach into words plus a removal statement.
 * find_unsound_projection_registry reads a bounded number of rows in rowid order. Past the
 * projection count it counts the table and refuses at once. Otherwise it passes each row to
 * broken_rule, which rebuilds a StoredProjection and asks projection_rule_breach, then checks the
 * filterable count. Each refusal names rows through row_label and carries a DELETE by rowid, which
 * unsound_projection_registry_corruption wraps in a schema-probe corruption.
 */
#include "engine/projection/projection_registry_check.h"

#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/projection/attribute_projection.h"
#include "engine/projection/projection_registry.h"
#include "platform/text/utf8.h"

namespace korvane {

namespace {

std::string quoted_stored(std::string_view text) { return quote_escaped_excerpt(text); }

// The rows read at most: the limit, and a few past it to name.
constexpr size_t kNamedPast = 5;

// The query's view of one row: fts_declared is whether fts_tokenizer is non-null, vector_declared
// whether that column is nonzero, and name_is_text whether SQLite typed the name as text; a
// non-text name is refused before any other rule.
struct RawRow {
  int64_t rowid = 0;
  std::string name;
  bool name_is_text = false;
  std::string roles;
  bool fts_declared = false;
  bool vector_declared = false;
  std::optional<std::string> source;
};

constexpr std::string_view kValidName =
    "a valid projection name (one that is not empty and holds no double quote, backslash or control character)";

// The rule that one row breaks, in the words of a configuration's refusal.
std::optional<std::string> broken_rule(const RawRow& row) {
  if (!row.name_is_text) return "its name is not text";
  if (!text::is_valid_utf8(row.name)) return "its name is not valid UTF-8";
  StoredProjection stored;
  stored.roles = decode_projection_roles(row.roles);
  stored.fts_declared = row.fts_declared;
  stored.vector_declared = row.vector_declared;
  if (row.source) {
    stored.source = decode_projection_source(*row.source);
    // A source that does not decode is refused here, because projection_rule_breach only ever sees
    // a decoded source.
    if (!stored.source) return "its source path " + quoted_stored(*row.source) + " is not a JSON array of strings";
  }
  const auto breach = projection_rule_breach(row.name, stored);
  if (!breach) return std::nullopt;
  switch (*breach) {
    case ProjectionRuleBreach::InvalidName:
      return "its name is not " + std::string(kValidName);
    case ProjectionRuleBreach::NoRoles:
      return "it declares no roles (its roles are " + quoted_stored(row.roles) + ")";
    case ProjectionRuleBreach::InvalidSource:
      // InvalidSource comes only with an engaged source: either some segment is not a valid name,
      // which is reported, or the loop finds none and the path must be empty.
      for (const std::string& segment : *stored.source) {
        if (!is_valid_attribute_name(segment)) {
          return "its source path holds the key " + quoted_stored(segment) + ", which is not " +
                 std::string(kValidName);
        }
      }
      return "its source path is empty (a source names at least one key)";
    case ProjectionRuleBreach::SubTargetWithoutSearchable:
      // Such a row governs nothing: no full-text attribute rows, no dense arm (the open
      // takes back the enrolments it left, vector_enrolment.h), as it did for the builds
      // that stored it.
      return std::nullopt;
  }
  return std::nullopt;
}

std::string row_label(const RawRow& row) {
  return "projection " + quoted_stored(row.name) + " (rowid " + std::to_string(row.rowid) + ")";
}

// The rows past the first `kept` of `rows`, named (a few), and how many more there are of
// `total`.
std::string rows_past(const std::vector<RawRow>& rows, size_t kept, size_t total) {
  std::string past;
  // Names at most kNamedPast rows from index kept on; with 70 rows in the table, 69 read and kept
  // 64, it names indices 64 to 68 and appends " and 1 more".
  for (size_t i = kept; i < rows.size() && i < kept + kNamedPast; ++i) {
    if (!past.empty()) past += ", ";
    past += row_label(rows[i]);
  }
  if (total > kept + kNamedPast) past += " and " + std::to_string(total - kept - kNamedPast) + " more";
  return past;
}

// The limit the whole registry goes past, with its rows (in rowid order, `total` of them;
// `rows` the first of them, `filterable` the filterable ones among those).
UnsoundProjectionRegistry limit_refusal(RegistryLimit limit, const std::vector<RawRow>& rows, size_t total) {
  // Needs rows.size() > kept so that rows[kept - 1] exists; both callers reach here only after
  // passing that count. The removal keeps the first kept rows by rowid, and for the filterable
  // limit the LIKE narrows it to rows whose roles text mentions filterable.
  const size_t kept = limit == RegistryLimit::Projections ? kMaxProjections : kMaxFilterableProjections;
  const std::string what = limit == RegistryLimit::Projections ? " projections" : " filterable projections";
  return UnsoundProjectionRegistry{
      std::to_string(total) + what + ", where " + registry_limit_words(limit) + "; past the " +
          std::to_string(kept) + "th in rowid order: " + rows_past(rows, kept, total),
      "DELETE FROM _korvane_projection_registry WHERE rowid > " + std::to_string(rows[kept - 1].rowid) +
          (limit == RegistryLimit::Filterable ? " AND roles LIKE '%filterable%'" : "")};
}

}  // namespace

std::optional<ProjectionRuleBreach> projection_rule_breach(std::string_view name, const StoredProjection& stored) {
  // The checks run in the enum's order and return the first breach, so a row with a bad name and
  // no roles reports only the name.
  if (!is_valid_attribute_name(name)) return ProjectionRuleBreach::InvalidName;
  if (stored.roles.empty()) return ProjectionRuleBreach::NoRoles;
  if (stored.source) {
    // An engaged but empty path is invalid even though the loop then finds no bad segment.
    bool valid = !stored.source->empty();
    for (const std::string& segment : *stored.source) valid = valid && is_valid_attribute_name(segment);
    if (!valid) return ProjectionRuleBreach::InvalidSource;
  }
  if (!stored.has_role(ProjectionRole::Searchable) && (stored.fts_declared || stored.vector_declared)) {
    return ProjectionRuleBreach::SubTargetWithoutSearchable;
  }
  return std::nullopt;
}

std::optional<RegistryLimit> registry_limit_breach(size_t projections, size_t filterable) {
  // The projection count is tested first, so a registry past both limits reports Projections.
  if (projections > kMaxProjections) return RegistryLimit::Projections;
  if (filterable > kMaxFilterableProjections) return RegistryLimit::Filterable;
  return std::nullopt;
}

std::string registry_limit_words(RegistryLimit limit) {
  if (limit == RegistryLimit::Projections) {
    return "at most " + std::to_string(kMaxProjections) +
           " projections fit one registry (every open derives each from every node, every write from the node it "
           "writes)";
  }
  return "at most " + std::to_string(kMaxFilterableProjections) +
         " filterable projections fit the vector table (16 metadata columns, 3 of them kind, created_at and status)";
}

sql::SqlResult<std::optional<UnsoundProjectionRegistry>> find_unsound_projection_registry(sql::Connection& conn) {
  // An empty optional here means no row matched, that is, the table does not exist.
  auto exists = conn.query_int64(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_korvane_projection_registry'");
  if (!exists) return std::unexpected(exists.error());
  if (!exists->has_value()) return std::nullopt;
  auto stmt = conn.prepare(
      "SELECT rowid, name, typeof(name) = 'text', roles, fts_tokenizer IS NOT NULL, vector_declared <> 0, source "
      "FROM _korvane_projection_registry ORDER BY rowid LIMIT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  // Reading kMaxProjections plus kNamedPast rows (69) is enough to see the projection limit passed
  // and to name five rows past it, whatever the table's size.
  if (auto bound = stmt->bind_int64(1, static_cast<int64_t>(kMaxProjections + kNamedPast)); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<RawRow> rows;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    rows.push_back(RawRow{stmt->column_int64(0), stmt->column_text(1), stmt->column_int64(2) != 0,
                          stmt->column_text(3), stmt->column_int64(4) != 0, stmt->column_int64(5) != 0,
                          stmt->column_optional_text(6)});
  }
  if (rows.size() > kMaxProjections) {
    // Only the first 69 rows were read, so the total behind the "and N more" count comes from
    // COUNT(*).
    auto total = conn.query_int64("SELECT COUNT(*) FROM _korvane_projection_registry");
    if (!total) return std::unexpected(total.error());
    return limit_refusal(RegistryLimit::Projections, rows, static_cast<size_t>(total->value_or(0)));
  }
  std::vector<RawRow> filterable;
  for (const RawRow& row : rows) {
    // The first breaking row in rowid order is refused alone; later rows are not checked until it
    // is removed.
    if (auto rule = broken_rule(row)) {
      return UnsoundProjectionRegistry{row_label(row) + ": " + *rule,
                                       "DELETE FROM _korvane_projection_registry WHERE rowid = " +
                                           std::to_string(row.rowid)};
    }
    if (decode_projection_roles(row.roles).contains(ProjectionRole::Filterable)) filterable.push_back(row);
  }
  // rows.size() is at most kMaxProjections here, so any breach is the filterable limit. The
  // refusal is built from the filterable rows only, so its names and its rowid bound refer to the
  // filterable ones, the bound being the 13th.
  if (registry_limit_breach(rows.size(), filterable.size())) {
    return limit_refusal(RegistryLimit::Filterable, filterable, filterable.size());
  }
  return std::nullopt;
}

Corruption unsound_projection_registry_corruption(const UnsoundProjectionRegistry& unsound) {
  // The finding tells the user to delete the rows with the shell while no engine has the file
  // open, then declare them again; their attribute rows need no removal since each open derives
  // them anew.
  Corruption corruption = Corruption::of_stage(OpenStage::SchemaProbe);
  corruption.finding =
      "holds rows in its table _korvane_projection_registry that no configuration stores: " + unsound.problem +
      ". To open it, remove the rows with the sqlite3 shell while no engine has "
      "the file open (" + unsound.removal +
      "; the attribute rows of the projections are derived anew at each open), then declare them again with "
      "configure_projections";
  return corruption;
}

}  // namespace korvane
