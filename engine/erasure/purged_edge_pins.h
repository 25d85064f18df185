// What a purge leaves of the edge versions that the edges it removes had replaced: they
// stay stored and superseded, and no later erasure makes them current again.
//
// An erasure by source brings back an edge all of whose replacements are gone
// (version_restoration.h); an edge whose superseder is gone otherwise stays as it is. A
// purge pins exactly the versions it would otherwise bring back:
// - those its removed edges replaced directly: their `superseded_at` names a removed edge,
//   whose cursor no row carries again (an erased cursor keeps its terminal row), so they
//   are pinned as they stand;
// - the older versions of a removed edge's logical id: each is pinned to the oldest
//   removed version after it (its `superseded_at` set to that cursor).
// Nothing else: an edge that a surviving version replaced keeps that superseder, and comes
// back when an erasure takes it and nothing else replaces it, as if its source had never
// written. The pin is the row's own column, so it holds across reopens and for every
// build that reads the file.
#pragma once

#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

// In the purge's transaction, before its edges are deleted; `logical_id` is the purged id.
sql::SqlResult<void> pin_versions_under_purged_edges(sql::Connection& conn, std::string_view logical_id);

}  // namespace korvane
