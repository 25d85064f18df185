// What an erasure by source leaves of the other sources' versions: after it, the current
// version of every logical id and every edge is the one the file would hold had the
// erased source never written, with the lifecycle states the user set by `transition`.
//
// Nodes supersede by logical id. When the erased source carried the current version of a
// logical id, its newest surviving version becomes current again. A state set by a
// transition on an erased version passes to the newest surviving version older than it
// (the one the transition would have reached without the source), so an erasure never
// undoes a deletion, nor any other move the user made.
//
// Edges supersede by logical id and, for an edge with a body, by endpoints and kind. An
// edge that an erased edge superseded is superseded by its oldest surviving later edge
// that would have superseded it, or, when there is none, becomes current again. Edges
// superseded otherwise (by consolidation, or pinned by a purge, purged_edge_pins.h) stay
// as they are: nothing brings them back.
//
// Each restoration is planned before the source's rows are deleted (the plan reads them)
// and applied after, in the same transaction. A restored version writes only what it
// lacks: a superseded node keeps its full-text rows, vector and terminal row and lost its
// attribute rows; a superseded edge keeps its full-text row and lost its vector, so one
// with a body is queued for embedding again.
//
// The versions a plan changes are found by their cursors, read through row_cursor.h: a
// plan fails with the damaged-row failure when one is not an integer, is held by another
// row too, or (for nodes) stands above the cursor of the current version it was replaced by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// A state set by a transition on an erased version, handed to a surviving one.
struct StateHandover {
  int64_t to = 0;
  std::string state;
  std::optional<std::string> reason;
};

struct NodeRestoration {
  std::vector<StateHandover> handovers;  // in the order of the erased versions
  std::vector<int64_t> erased_marks;     // erased versions whose state a transition set
  std::vector<int64_t> restored;         // surviving versions that become current
};

struct EdgeRestoration {
  std::vector<int64_t> restored;                         // current again, ascending
  std::vector<std::pair<int64_t, int64_t>> superseders;  // (edge, its oldest surviving superseder)
};

// Before the source's rows are deleted: for every logical id whose current version
// carries `source_id`, its newest version under another source, and the handovers of
// the states that transitions set on the source's versions.
sql::SqlResult<NodeRestoration> newest_versions_outside_source(sql::Connection& conn, std::string_view source_id);

// After the deletion, in the caller's transaction: hands the states over, makes the
// versions current and writes the attribute rows of those that are active.
sql::SqlResult<void> restore_versions(sql::Connection& conn, const NodeRestoration& plan);

// Before the source's edges are deleted: the surviving edges that an edge of
// `source_id` superseded, each with its new superseder or none (current again).
sql::SqlResult<EdgeRestoration> edges_superseded_only_by_source(sql::Connection& conn, std::string_view source_id);

// After the deletion, in the caller's transaction: re-points the superseded edges, makes
// the others current and queues those with a body and no vector for embedding; true when
// any was queued (the projection runtime is to wake).
sql::SqlResult<bool> restore_edges(sql::Connection& conn, const EdgeRestoration& plan);

}  // namespace korvane
