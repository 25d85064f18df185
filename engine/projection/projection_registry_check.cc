#include "engine/projection/projection_registry_check.h"

#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/projection/attribute_projection.h"
#include "engine/projection/projection_registry.h"
#include "platform/text/utf8.h"

namespace korvane {

namespace {

std::string quoted_stored(std::string_view text) { return quote_escaped_excerpt(text); }

struct RawRow {
  int64_t rowid = 0;
  std::string name;
  bool name_is_text = false;
  std::string roles;
  std::optional<std::string> source;
};

// The rule that one row breaks, in the words of a configuration's refusal.
std::optional<std::string> broken_rule(const RawRow& row) {
  if (!row.name_is_text) return "its name is not text";
  if (!text::is_valid_utf8(row.name)) return "its name is not valid UTF-8";
  if (!is_valid_attribute_name(row.name)) {
    return "its name is not a valid projection name (one that is not empty and holds no double quote, backslash or "
           "control character)";
  }
  const ProjectionRoles roles = decode_projection_roles(row.roles);
  if (roles.empty()) return "it declares no roles (its roles are " + quoted_stored(row.roles) + ")";
  if (row.source) {
    const auto segments = decode_projection_source(*row.source);
    if (!segments) return "its source path " + quoted_stored(*row.source) + " is not a JSON array of strings";
    if (segments->empty()) return "its source path is empty (a source names at least one key)";
    for (const std::string& segment : *segments) {
      if (!is_valid_attribute_name(segment)) {
        return "its source path holds the key " + quoted_stored(segment) +
               ", which is not a valid projection name (empty, or holding a double quote, backslash or control "
               "character)";
      }
    }
  }
  return std::nullopt;
}

std::string row_label(const RawRow& row) {
  return "projection " + quoted_stored(row.name) + " (rowid " + std::to_string(row.rowid) + ")";
}

}  // namespace

sql::SqlResult<std::optional<UnsoundProjectionRegistry>> find_unsound_projection_registry(sql::Connection& conn) {
  auto exists = conn.query_int64(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_korvane_projection_registry'");
  if (!exists) return std::unexpected(exists.error());
  if (!exists->has_value()) return std::nullopt;
  auto stmt = conn.prepare(
      "SELECT rowid, name, typeof(name) = 'text', roles, source FROM _korvane_projection_registry ORDER BY rowid");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<RawRow> filterable;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    RawRow row;
    row.rowid = stmt->column_int64(0);
    row.name = stmt->column_text(1);
    row.name_is_text = stmt->column_int64(2) != 0;
    row.roles = stmt->column_text(3);
    row.source = stmt->column_optional_text(4);
    if (auto rule = broken_rule(row)) {
      return UnsoundProjectionRegistry{
          row_label(row) + ": " + *rule,
          "DELETE FROM _korvane_projection_registry WHERE rowid = " + std::to_string(row.rowid)};
    }
    if (decode_projection_roles(row.roles).contains(ProjectionRole::Filterable)) filterable.push_back(std::move(row));
  }
  if (filterable.size() <= kMaxFilterableProjections) return std::nullopt;
  constexpr size_t kNamed = 5;
  std::string past;
  for (size_t i = kMaxFilterableProjections; i < filterable.size() && i < kMaxFilterableProjections + kNamed; ++i) {
    if (!past.empty()) past += ", ";
    past += row_label(filterable[i]);
  }
  if (filterable.size() > kMaxFilterableProjections + kNamed) {
    past += " and " + std::to_string(filterable.size() - kMaxFilterableProjections - kNamed) + " more";
  }
  const int64_t last_kept = filterable[kMaxFilterableProjections - 1].rowid;
  return UnsoundProjectionRegistry{
      std::to_string(filterable.size()) + " filterable projections, where at most " +
          std::to_string(kMaxFilterableProjections) +
          " fit the vector table (16 metadata columns, 3 of them kind, created_at and status); past the " +
          std::to_string(kMaxFilterableProjections) + "th in rowid order: " + past,
      "DELETE FROM _korvane_projection_registry WHERE rowid > " + std::to_string(last_kept) +
          " AND roles LIKE '%filterable%'"};
}

Corruption unsound_projection_registry_corruption(const UnsoundProjectionRegistry& unsound) {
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
