// The reader-thread side of node reads: get-many by logical id and list by kind with
// body predicates. Each runs in one read snapshot of the reader's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/read/list_predicate.h"
#include "engine/read/read_records.h"
#include "engine/store/read_view.h"
#include "engine/read/reader_pool.h"

namespace korvane {

// The largest LIMIT a list statement carries: SQLite reads LIMIT as a signed 64-bit value,
// so a larger unsigned limit is cut to this (it means "no limit" in practice).
inline constexpr uint64_t kMaxListLimit = static_cast<uint64_t>(INT64_MAX);

// Distinct ids bound by one get-many statement; larger requests run several statements in
// one snapshot. SQLite binds up to 32,766 parameters, but compiling an IN list costs more
// than linear time (32,000 ids: two seconds, with nothing that can stop it), while
// statements of 1,000 ids compile in milliseconds and the cached one serves every full
// chunk: the whole read is faster, and Ctrl-C stops it between two steps.
inline constexpr size_t kMaxIdsPerStatement = 1'000;

// The get-many statement for `distinct_ids` ids under `view`.
std::string get_many_sql(size_t distinct_ids, const ReadView& view);

// How a list reaches its rows; each road gives the rows of the kind that match every
// predicate in rowid order (the order of the kind's index), cut at the limit:
//  - ByKind: through the kind's index, every predicate checked on each row (no index of a
//    path serves a predicate); the road of a list without predicates, and of ranges that
//    hold many rows;
//  - ByIndex: an equality predicate read through its path's index (whose rows of one
//    value come in rowid order);
//  - ByRows: the rowids that a range predicate's index holds (at most kListProbeMost of
//    them), bound as the JSON array ?p+3, sorted, each row checked whole.
enum class ListRoad { ByKind, ByIndex, ByRows };
inline constexpr size_t kListProbeMost = 4096;

// The list statement for the predicates, view, (already clamped) limit and road.
std::string list_sql(const std::vector<Predicate>& predicates, const ReadView& view, uint64_t limit,
                     ListRoad road = ListRoad::ByKind);
// The rowids of the kind (?1) whose value at the predicate's path compares with ?2 as the
// predicate says, read from the path's index alone, at most ?3 of them.
std::string list_probe_sql(const Predicate& predicate);

// For tests and benchmarks only: with false, every list reads by kind (ListRoad::ByKind),
// as before the path indexes (process-wide).
void set_list_path_indexes(bool enabled);

// One entry per requested id, in request order (duplicates repeated): the visible row
// with the highest write cursor, or nothing.
sql::SqlResult<std::vector<std::optional<NodeRecord>>> read_get_many_in_tx(ReaderContext& ctx,
                                                                           const std::vector<std::string>& ids,
                                                                           const ReadView& view);

// Nodes of `kind` matching every predicate, at most `limit` of them, in SQLite's order.
sql::SqlResult<std::vector<NodeRecord>> read_list_in_tx(ReaderContext& ctx, const std::string& kind,
                                                        const std::vector<Predicate>& predicates, uint64_t limit,
                                                        const ReadView& view);

}  // namespace korvane
