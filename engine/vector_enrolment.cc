/*
 * Tells whether a node kind is vector-indexed by looking for its row in the enrolment table, and
 * maps a kind to the source type of its vector partition through a fixed list.
 */
#include "engine/vector_enrolment.h"

#include <array>
#include <utility>

namespace korvane {

namespace {

// Searched in order with exact comparison; "doc" shares the "article" partition.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSourceTypes = {{
    {"email", "email"},
    {"article", "article"},
    {"paper", "paper"},
    {"meeting", "meeting"},
    {"note", "note"},
    {"todo", "todo"},
    {"doc", "article"},
    {"edge_fact", "edge_fact"},
}};

}  // namespace

sql::SqlResult<bool> kind_is_vector_indexed(sql::Connection& conn, std::string_view kind) {
  auto found = conn.query_int64("SELECT 1 FROM _korvane_vector_kinds WHERE kind = ?1", kind);
  if (!found) return std::unexpected(found.error());
  // A found row gives an engaged optional (true); no row gives an empty one (false).
  return found->has_value();
}

Result<std::string> resolve_source_type(std::string_view kind) {
  for (const auto& [word, source_type] : kSourceTypes) {
    if (word == kind) return std::string(source_type);
  }
  return fail(ErrorCode::StorageError);
}

}  // namespace korvane
