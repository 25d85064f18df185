/*
 * Converts projection definitions between ProjectionSpec, StoredProjection and the text columns of
 * _korvane_projection_registry, and loads, upserts and deletes those rows. Roles are stored as a
 * comma-separated word list and the source path as a JSON array of strings. A full-text target is
 * marked by a non-null tokenizer column, while a vector target has its own declared flag.
 * load_projection_registry decodes each row with decode_projection_row and persist_projection_row
 * encodes with encode_projection_row, so the two must stay inverse. Role and readiness words map
 * to enum values by array index.
 */
#include "engine/projection/projection_registry.h"

#include <nlohmann/json.hpp>

#include <array>

namespace korvane {

namespace {

// The conversions below cast straight between array index and enum value, so this order is the
// ProjectionRole order.
constexpr std::array<std::string_view, 3> kRoleWords = {"filterable", "rankable", "searchable"};
constexpr std::array<std::string_view, 3> kReadinessWords = {"unavailable", "embedding", "ready"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// A JSON string literal: quote, backslash and control characters escaped, every other
// byte kept as is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Treats an empty name like no name, so an empty tokenizer or embedder is never stored as a name.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string_view projection_role_word(ProjectionRole role) { return kRoleWords[static_cast<size_t>(role)]; }

std::optional<ProjectionRole> projection_role_from_word(std::string_view word) {
  for (size_t i = 0; i < kRoleWords.size(); ++i) {
    if (kRoleWords[i] == word) return static_cast<ProjectionRole>(i);
  }
  return std::nullopt;
}

std::string_view dense_readiness_word(DenseReadiness readiness) {
  return kReadinessWords[static_cast<size_t>(readiness)];
}

std::optional<DenseReadiness> dense_readiness_from_str_opt(std::string_view text) {
  for (size_t i = 0; i < kReadinessWords.size(); ++i) {
    if (kReadinessWords[i] == text) return static_cast<DenseReadiness>(i);
  }
  return std::nullopt;
}

StoredProjection StoredProjection::from_spec(const ProjectionSpec& spec) {
  StoredProjection stored;
  // Presence is kept apart from the tokenizer, so a full-text target without a tokenizer name
  // still counts as declared.
  stored.fts_declared = spec.fts.has_value();
  if (spec.fts) stored.fts_tokenizer = non_empty(spec.fts->tokenizer);
  stored.vector_declared = spec.vector.has_value();
  if (spec.vector) stored.vector_embedder = non_empty(spec.vector->embedder);
  stored.source = spec.source;
  stored.roles = spec.roles;
  return stored;
}

ProjectionSpec StoredProjection::to_spec(std::string name, const StoredProjection& stored) {
  ProjectionSpec spec;
  spec.name = std::move(name);
  spec.roles = stored.roles;
  // The declared flags, not the names, decide whether a target is rebuilt, so a declared target
  // whose name was empty comes back with no name.
  if (stored.fts_declared) spec.fts = FtsTarget{stored.fts_tokenizer};
  if (stored.vector_declared) spec.vector = VectorTarget{stored.vector_embedder};
  spec.source = stored.source;
  return spec;
}

// Rankable alone gives false.
bool StoredProjection::wants_eav(const ProjectionRoles& roles) {
  return roles.contains(ProjectionRole::Filterable) || roles.contains(ProjectionRole::Searchable);
}

std::string encode_projection_roles(const ProjectionRoles& roles) {
  std::string text;
  for (ProjectionRole role : roles) {
    if (!text.empty()) text.push_back(',');
    text.append(projection_role_word(role));
  }
  return text;
}

ProjectionRoles decode_projection_roles(std::string_view text) {
  ProjectionRoles roles;
  // Each piece is trimmed, and unknown or empty words are dropped without error. Example: "
  // rankable, bogus,searchable" gives rankable and searchable, and "" gives no roles. The last
  // piece is read before the npos check ends the loop.
  while (true) {
    size_t comma = text.find(',');
    if (auto role = projection_role_from_word(trim(text.substr(0, comma)))) roles.insert(*role);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return roles;
}

std::string encode_projection_source(const std::vector<std::string>& source) {
  std::string text = "[";
  for (size_t i = 0; i < source.size(); ++i) {
    if (i > 0) text.push_back(',');
    append_json_string(text, source[i]);
  }
  text.push_back(']');
  return text;
}

std::optional<std::vector<std::string>> decode_projection_source(std::string_view text) {
  try {
    // With exceptions turned off, malformed text parses to a discarded value, which the is_array
    // check rejects.
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<std::string> segments;
    segments.reserve(parsed.size());
    for (const auto& item : parsed) {
      // A single non-string element rejects the whole path.
      if (!item.is_string()) return std::nullopt;
      segments.push_back(item.get<std::string>());
    }
    return segments;
  } catch (...) {
    return std::nullopt;
  }
}

ProjectionRegistryRow encode_projection_row(const std::string& name, const StoredProjection& stored) {
  ProjectionRegistryRow row;
  row.name = name;
  row.roles = encode_projection_roles(stored.roles);
  // The tokenizer column is non-null exactly when full text is declared, and "" means declared
  // with no tokenizer. decode_projection_row reverses this with has_value and non_empty.
  if (stored.fts_declared) row.fts_tokenizer = stored.fts_tokenizer.value_or("");
  // The embedder can be null while vector is declared, which is why vector presence needs its own
  // column.
  row.vector_embedder = stored.vector_embedder;
  row.vector_declared = stored.vector_declared ? 1 : 0;
  // A null source column means no source path, while an empty path is written as "[]".
  if (stored.source) row.source = encode_projection_source(*stored.source);
  return row;
}

sql::SqlResult<StoredProjection> decode_projection_row(const ProjectionRegistryRow& row) {
  StoredProjection stored;
  stored.roles = decode_projection_roles(row.roles);
  stored.fts_declared = row.fts_tokenizer.has_value();
  stored.fts_tokenizer = non_empty(row.fts_tokenizer);
  stored.vector_embedder = row.vector_embedder;
  stored.vector_declared = row.vector_declared != 0;
  if (row.source) {
    auto segments = decode_projection_source(*row.source);
    if (!segments) {
      // One malformed source makes the whole registry load fail, reported with code kNotSqlite.
      return sql::sql_failure(sql::SqliteError::kNotSqlite,
                              "conversion error in column 5 (source) of projection '" + row.name +
                                  "': not a JSON array of strings");
    }
    stored.source = std::move(*segments);
  }
  return stored;
}

sql::SqlResult<ProjectionRegistry> load_projection_registry(sql::Connection& conn) {
  auto exists = conn.query_int64(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_korvane_projection_registry'");
  if (!exists) return std::unexpected(exists.error());
  ProjectionRegistry registry;
  if (!exists->has_value()) return registry;

  auto stmt = conn.prepare_cached(
      "SELECT name, roles, fts_tokenizer, vector_embedder, vector_declared, source "
      "FROM _korvane_projection_registry");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    ProjectionRegistryRow row;
    row.name = stmt->column_text(0);
    row.roles = stmt->column_text(1);
    row.fts_tokenizer = stmt->column_optional_text(2);
    row.vector_embedder = stmt->column_optional_text(3);
    row.vector_declared = stmt->column_int64(4);
    row.source = stmt->column_optional_text(5);
    auto stored = decode_projection_row(row);
    if (!stored) return std::unexpected(stored.error());
    // insert_or_assign lets a later row with the same name replace an earlier one.
    registry.insert_or_assign(std::move(row.name), std::move(*stored));
  }
  return registry;
}

sql::SqlResult<void> persist_projection_row(sql::Connection& conn, const std::string& name,
                                            const StoredProjection& stored) {
  ProjectionRegistryRow row = encode_projection_row(name, stored);
  // The upsert is keyed on name and overwrites all five other columns, so clearing a tokenizer or
  // source writes null.
  auto done = conn.execute(
      "INSERT INTO _korvane_projection_registry (name, roles, fts_tokenizer, vector_embedder, "
      "vector_declared, source) VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(name) DO UPDATE SET "
      "roles = excluded.roles, fts_tokenizer = excluded.fts_tokenizer, vector_embedder = "
      "excluded.vector_embedder, vector_declared = excluded.vector_declared, source = excluded.source",
      row.name, row.roles, row.fts_tokenizer, row.vector_embedder, row.vector_declared, row.source);
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<void> remove_projection_row(sql::Connection& conn, std::string_view name) {
  // Deleting a name that is not present is not an error.
  auto done = conn.execute("DELETE FROM _korvane_projection_registry WHERE name = ?1", name);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace korvane
