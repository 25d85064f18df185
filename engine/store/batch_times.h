// When each canonical row was written: every committed write batch records its first and
// last write cursor and the time it committed (epoch seconds, never earlier than the time
// of the batch recorded before it), in the batch-times table (filter_lookups.h). A row's
// creation time is its batch's time. "Created after" is thereby a union of cursor ranges,
// which the write-cursor indexes serve.
//
// Rows written by a build that records no times (before this version, or since by an
// older one) are covered by ranges of no known time, which each open adds for the cursors
// past the last range: every cursor handed out lies in one range.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

// Records the batch of cursors first..last, committed at `now` (or at the time recorded
// for the batch before it, when that is later), in the caller's transaction.
sql::SqlResult<void> record_batch_time(sql::Connection& conn, int64_t first, int64_t last, int64_t now);

// The recorded creation time of the row at `cursor`: none when no batch of known time
// holds it.
sql::SqlResult<std::optional<int64_t>> recorded_creation_time(sql::Connection& conn, int64_t cursor);

// The cursor ranges (first, last), in cursor order, of the batches recorded at or after
// `instant`, or of the ranges of no known time; none when there are more than `most`.
using CursorRange = std::pair<int64_t, int64_t>;
sql::SqlResult<std::optional<std::vector<CursorRange>>> batches_since(sql::Connection& conn, int64_t instant,
                                                                      size_t most);
sql::SqlResult<std::optional<std::vector<CursorRange>>> ranges_of_unknown_time(sql::Connection& conn, size_t most);

// At open, once the last write cursor handed out so far (`last`) is known: ranges past it
// lose those cursors (they will be handed out again), and the cursors past the last range
// (another build wrote them) get a range of no known time. Writes only when something
// changes, in a transaction of its own.
sql::SqlResult<void> settle_batch_times(sql::Connection& writer, uint64_t last);

// Epoch seconds of the system clock, 0 before the epoch.
int64_t epoch_seconds_now();

}  // namespace korvane
