// The soft-fallback check: after the vector arm found nothing, tells whether some row
// matching the lexical query belongs to a vector-indexed kind and has no terminal
// projection state yet, i.e. whether the empty vector arm may be due to pending
// embeddings. Runs inside the caller's read snapshot.
#pragma once

#include <optional>
#include <string_view>

#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr std::string_view kSoftFallbackSql =
    "SELECT 1 FROM search_index\n"
    "  JOIN _korvane_vector_kinds ON _korvane_vector_kinds.kind = search_index.kind\n"
    "  LEFT JOIN _korvane_projection_terminal\n"
    "    ON _korvane_projection_terminal.write_cursor = search_index.write_cursor\n"
    "  WHERE search_index MATCH ?1\n"
    "    AND _korvane_projection_terminal.write_cursor IS NULL\n"
    "  LIMIT 1";

// SoftFallback{Vector} when such a row exists; nothing when none does, and nothing on
// any SQLite failure (the error is dropped: the check never fails a search).
std::optional<SoftFallback> check_soft_fallback(sql::Connection& connection, std::string_view fts_match);

}  // namespace korvane
