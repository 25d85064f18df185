// The projection registry: declared derivations from node bodies, their stored form in
// _korvane_projection_registry and the codec between the two.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

enum class ProjectionRole : uint8_t { Filterable = 0, Rankable = 1, Searchable = 2 };

// Role sets iterate in role order; everything derived from one follows it.
using ProjectionRoles = std::set<ProjectionRole>;

std::string_view projection_role_word(ProjectionRole role);
// Exactly "filterable", "rankable" or "searchable".
std::optional<ProjectionRole> projection_role_from_word(std::string_view word);

enum class DenseReadiness : uint8_t { Unavailable = 0, Embedding = 1, Ready = 2 };

std::string_view dense_readiness_word(DenseReadiness readiness);
// Exactly "unavailable", "embedding" or "ready" (case-sensitive, untrimmed); nothing else.
std::optional<DenseReadiness> dense_readiness_from_str_opt(std::string_view text);

// A full-text sub-target with its optional tokenizer name.
struct FtsTarget {
  std::optional<std::string> tokenizer;
  friend bool operator==(const FtsTarget&, const FtsTarget&) = default;
};

// A vector sub-target with its optional embedder name.
struct VectorTarget {
  std::optional<std::string> embedder;
  friend bool operator==(const VectorTarget&, const VectorTarget&) = default;
};

// A projection as a caller declares it and as it is read back.
struct ProjectionSpec {
  std::string name;
  ProjectionRoles roles;
  std::optional<FtsTarget> fts;
  std::optional<VectorTarget> vector;
  std::optional<DenseReadiness> vector_dense_readiness;
  // The JSON path of the value inside a node body, one object key per segment.
  std::optional<std::vector<std::string>> source;
  friend bool operator==(const ProjectionSpec&, const ProjectionSpec&) = default;
};

// The registry form of one projection (its name is the key beside it).
struct StoredProjection {
  std::optional<std::string> fts_tokenizer;
  std::optional<std::string> vector_embedder;
  std::optional<std::vector<std::string>> source;
  ProjectionRoles roles;
  bool fts_declared = false;
  bool vector_declared = false;

  // Empty tokenizer and embedder names count as absent; the readiness is dropped.
  static StoredProjection from_spec(const ProjectionSpec& spec);
  static ProjectionSpec to_spec(std::string name, const StoredProjection& stored);
  // True when the roles materialise attribute rows (filterable or searchable).
  static bool wants_eav(const ProjectionRoles& roles);

  bool has_role(ProjectionRole role) const { return roles.contains(role); }
  friend bool operator==(const StoredProjection&, const StoredProjection&) = default;
};

// The outcome of one configuration.
struct ProjectionDelta {
  std::vector<std::string> built;
  std::vector<std::string> dropped;
  std::vector<std::string> deferred;
  bool unchanged = false;
  std::vector<std::string> vector_unsupported_kinds;
  friend bool operator==(const ProjectionDelta&, const ProjectionDelta&) = default;
};

// The vector table keeps one metadata column per filterable projection; it holds at most
// 16 metadata columns, and kind, created_at and status take three.
inline constexpr size_t kMaxFilterableProjections = 13;

// Projections by name, in byte order of the names.
using ProjectionRegistry = std::map<std::string, StoredProjection>;

// One row of _korvane_projection_registry, column by column.
struct ProjectionRegistryRow {
  std::string name;
  std::string roles;
  std::optional<std::string> fts_tokenizer;
  std::optional<std::string> vector_embedder;
  int64_t vector_declared = 0;
  std::optional<std::string> source;
  friend bool operator==(const ProjectionRegistryRow&, const ProjectionRegistryRow&) = default;
};

// "filterable,searchable": the role words in role order, joined by "," without spaces.
std::string encode_projection_roles(const ProjectionRoles& roles);
// Split on ","; pieces trimmed; unknown and empty pieces ignored.
ProjectionRoles decode_projection_roles(std::string_view text);

// A JSON array of strings without white space, e.g. ["meta","title"].
std::string encode_projection_source(const std::vector<std::string>& source);
// The segments of a JSON array of strings; nothing when the text is anything else.
std::optional<std::vector<std::string>> decode_projection_source(std::string_view text);

ProjectionRegistryRow encode_projection_row(const std::string& name, const StoredProjection& stored);
// Fails (with a conversion error naming column 5) only when the source does not parse.
sql::SqlResult<StoredProjection> decode_projection_row(const ProjectionRegistryRow& row);

// The whole registry, read afresh; empty when the table does not exist.
sql::SqlResult<ProjectionRegistry> load_projection_registry(sql::Connection& conn);

// Inserts or replaces one projection's row.
sql::SqlResult<void> persist_projection_row(sql::Connection& conn, const std::string& name,
                                            const StoredProjection& stored);
sql::SqlResult<void> remove_projection_row(sql::Connection& conn, std::string_view name);

}  // namespace korvane
