// What one canonical node row owes the search structures, written inside the caller's
// transaction: its two full-text rows, its attribute rows, and either a note that a
// vector is owed or the terminal row that releases its write cursor; and what an edge
// with a body owes them. The full-text rows hold the body's text: a JSON body with its
// string escapes decoded (text::json_unescaped), any other body as it is.
#pragma once

#include "engine/projection/projection_registry.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

// What the projections read of one canonical node row: `active` when its state is
// "active" and, where the reader asks, no later version supersedes it.
struct CanonicalNodeRow {
  int64_t write_cursor = 0;
  std::string kind;
  std::string body;
  std::string row_kind;
  bool active = false;
};

// Returns true when the row owes a vector. `row_kind` is the canonical row kind ("leaf",
// "coverage" or "graph"; any other word counts as "leaf"). With `reproject_only` only
// the full-text rows are written; attribute rows are written only for an `active` row.
sql::SqlResult<bool> project_canonical_node_row(sql::Connection& conn, int64_t write_cursor, std::string_view kind,
                                                std::string_view body, std::string_view row_kind,
                                                bool reproject_only, bool active,
                                                const ProjectionRegistry* registry = nullptr);

// An edge with a body: its full-text row and the note that its vector is owed.
sql::SqlResult<void> project_edge_body(sql::Connection& conn, int64_t write_cursor, std::string_view kind,
                                       std::string_view body, int64_t enrolled_at);

// The note that an edge's vector is owed: the edge vector kind enrolled, dated
// `enrolled_at` when new, and the projection state's last enqueued cursor at least
// `write_cursor`. A written edge with a body and one made current again by an erasure
// (which kept its full-text row) owe the same.
sql::SqlResult<void> enqueue_edge_embedding(sql::Connection& conn, int64_t write_cursor, int64_t enrolled_at);

}  // namespace korvane
