// engine/write/: the write road: items and their validation, the batch commit with
// supersession and operational collections, the write cursor and lifecycle transitions.
// It projects rows through projection/ inside its own transactions; it never reads
// through the reader pool and knows nothing of search.
//
// Storing one validated write batch in a single BEGIN IMMEDIATE transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/projection/projection_registry.h"
#include "platform/sqlite/connection.h"
#include "engine/write/write_items.h"

namespace korvane {

// Collections whose operational mutations the cap never counts or deletes.
inline constexpr const char* kCapExemptCollections =
    "'erasure_pending_redaction', 'excise_source_audit', 'excise_record_audit'";

// Item i gets cursor base + i + 1 (saturating). Supersedes, inserts, projects, appends or
// upserts operational records, declares collections, counts dangling edge endpoints,
// trims the operational mutations to `cap` (0 disables trimming), advances the
// projection cursor, and commits. Returns the dangling endpoint count; on failure the
// transaction is rolled back and nothing of the batch remains.
// `registry` is the projection registry as loaded under the same writer hold, when the
// caller has it; otherwise node projection reads it per row.
sql::SqlResult<uint64_t> commit_batch(sql::Connection& writer, const std::vector<PreparedWrite>& items,
                                      const std::vector<WriteItemClass>& classes, uint64_t base, uint64_t cap,
                                      const ProjectionRegistry* registry = nullptr);

// base + 1 + i, saturating at the largest unsigned 64-bit value.
inline uint64_t item_cursor(uint64_t base, size_t index) {
  uint64_t step = static_cast<uint64_t>(index) + 1;
  return base > UINT64_MAX - step ? UINT64_MAX : base + step;
}

}  // namespace korvane
