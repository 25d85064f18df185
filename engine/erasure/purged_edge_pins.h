// What a purge leaves of the edge versions that the edges it removes had replaced: they
// stay stored and superseded, and no later erasure makes them current again.
//
// An erasure by source brings back an edge that only an erased edge superseded
// (version_restoration.h); an edge whose superseder is gone otherwise stays as it is. So
// before a purge removes the edges that touch its id, every surviving edge version that one
// of them superseded, directly or through a chain of supersessions (by logical id or by
// endpoints and kind), and every older version of one of their logical ids, is pinned: its
// `superseded_at` is set to the write cursor of a removed edge, which no row carries again
// (an erased cursor keeps its terminal row). The pin is the row's own column, so it holds
// across reopens and for every build that reads the file.
#pragma once

#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

// In the purge's transaction, before its edges are deleted; `logical_id` is the purged id.
sql::SqlResult<void> pin_versions_under_purged_edges(sql::Connection& conn, std::string_view logical_id);

}  // namespace korvane
