// The reader-thread side of the reads that are not about current node state: pages of an
// operational collection's stored mutations, and nodes whose validity window began or
// ended within an interval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/read/read_records.h"
#include "engine/store/read_view.h"
#include "engine/read/reader_pool.h"

namespace korvane {

// Larger page limits are cut to this many rows.
inline constexpr uint64_t kMaxCollectionPage = 1'000'000;

inline constexpr std::string_view kCollectionPageSql =
    "SELECT id, collection_name, record_key, op_kind, payload_json, schema_id, write_cursor\n"
    "         FROM operational_mutations\n"
    "         WHERE collection_name = ?1 AND id > ?2\n"
    "         ORDER BY id\n"
    "         LIMIT ?3";

// Mutations of `collection` with an id above `after_id` (an absent, zero or negative
// after_id starts at the beginning), in id order, at most min(limit, 1,000,000).
sql::SqlResult<std::vector<OpStoreRow>> read_collection_in_tx(ReaderContext& ctx, const std::string& collection,
                                                              std::optional<int64_t> after_id, uint64_t limit);

// The statement of the crossed-boundary read under the view's existence switches.
std::string crossed_boundary_sql(const ReadView& view);

// Nodes whose valid_from or valid_until lies in (since, u], u being the view instant (no
// upper end with include_out_of_window), in write-cursor order.
sql::SqlResult<std::vector<BoundaryCrossing>> read_crossed_boundary_in_tx(ReaderContext& ctx, int64_t since,
                                                                          const ReadView& view);

}  // namespace korvane
