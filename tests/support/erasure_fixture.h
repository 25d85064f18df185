// What the erasure tests declare before they write: a full-text attribute projection and
// vector-indexed notes, so that every derived table holds rows of the erased source.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/projection/projection_registry.h"

namespace korvane::testing {

// A filterable, searchable projection `name` with a full-text sub-target, and the kind
// "note" enrolled for vectors.
inline void declare_text_projection_and_note_vectors(Engine& engine, const std::string& name) {
  StoredProjection stored;
  stored.roles = {ProjectionRole::Filterable, ProjectionRole::Searchable};
  stored.fts_declared = true;
  ASSERT_TRUE(engine.with_writer<void>([&](sql::Connection& conn) -> Result<void> {
    if (!persist_projection_row(conn, name, stored)) return fail(ErrorCode::StorageError);
    if (!conn.execute("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('note', 'default', 0)")) {
      return fail(ErrorCode::StorageError);
    }
    return {};
  }));
}

}  // namespace korvane::testing
