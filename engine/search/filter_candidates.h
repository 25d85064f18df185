// The rows a selective filter can keep, found through an index before any arm reads, so
// that a filtered search costs what it keeps: each arm then scores those rows alone (the
// lexical arms exactly as ranking every match scores them, the vector arm by exact
// distance when its pre-selection would take them all) and checks the whole filter on
// each, instead of reading every match and checking the filter one row at a time.
//
// A condition with an index gives its rows: a status (the status path's indexes over node
// and edge bodies), an attribute pair (the attribute table's name-value index), a creation
// time (the recorded batches since it, when no row of unknown time can pass: see
// batch_times.h). The fewest of them stand for the filter: they hold every row that passes
// it, and maybe more (superseded versions, rows the other conditions refuse), which the
// arms leave out as they would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/search/search_filter.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Past this many rows a filter is not selective enough for the arms to read its rows
// alone: they read the query's matches as without it, checking the filter on each.
inline constexpr size_t kFilterCandidatesMost = 4096;

// The write cursors (ascending) of the rows of the filter's most selective indexed
// condition, when it has at most `most` of them; none when no condition has an index or
// every indexed one holds more.
sql::SqlResult<std::optional<std::vector<int64_t>>> filter_candidates(sql::Connection& connection,
                                                                      const SearchFilter& filter,
                                                                      size_t most = kFilterCandidatesMost);

// For tests and benchmarks only: with false, no filter's rows are found ahead
// (process-wide); every arm reads the query's matches and checks the filter on each.
void set_filter_candidates(bool enabled);

}  // namespace korvane
