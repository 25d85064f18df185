// One-shot repairs at open: derived tables that a schema change left behind are brought in
// line once per database file. Each repair records its marker in _korvane_open_state in
// the same transaction as its work, so it is either done with its marker or not at all.
#pragma once

#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr std::string_view kTokenizerReprojectMarker = "search_index_tokenizer_reproject_complete";
inline constexpr std::string_view kEdgeVectorPruneMarker = "tc33_edge_vector_prune_complete";
inline constexpr std::string_view kVectorLiveFlagsMarker = "vector_live_flags_derived";

// True when the marker holds exactly "1", or when the open-state table does not exist.
sql::SqlResult<bool> search_index_tokenizer_reproject_complete(sql::Connection& conn);
sql::SqlResult<bool> edge_vector_prune_complete(sql::Connection& conn);
sql::SqlResult<bool> vector_live_flags_derived(sql::Connection& conn);

// Empties both node full-text tables and projects every canonical node row (every
// version, state and row kind) into them again; attributes and terminal rows stay.
sql::SqlResult<void> reproject_search_index_after_tokenizer_upgrade(sql::Connection& conn);

// Deletes every vector_default row whose rowid has no _korvane_vector_rows entry.
sql::SqlResult<void> prune_orphaned_edge_vectors(sql::Connection& conn);

// Sets the live flag of every vector row from its canonical row: the schema step that
// made the flag part of the file's meaning asks for it once, for the rows that builds
// before it wrote without the flag (NULL) or left stale. Runs after the vector table
// has its current layout.
sql::SqlResult<void> derive_vector_live_flags(sql::Connection& conn);

}  // namespace korvane
