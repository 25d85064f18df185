// What a close leaves in the write-ahead log when it cannot merge it into the database.
//
// Close checkpoints the log with truncation once every other connection of the engine
// has closed, then closes the writer, on whose close SQLite merges what is left and
// removes the log. When the disk fails (or another program holds the file open) the log
// stays: the rows written since the last checkpoint are then safe only there, or, when
// they all reached the database file, the log still holds their pages, among them those
// of an erasure. The next open merges it (log_at_open); until then close says so.
#pragma once

#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "engine/store/wal_truncation.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The error of a close whose final checkpoint ended as `final_checkpoint` and after which
// the log at `database_path` + "-wal" still holds bytes; nothing when the log is gone or
// empty, or when only another program's hold on the file kept it and no erasure's pages
// are owed (`erased_pages_in_log`): such a log is that program's to share, as SQLite
// keeps it. A log whose rows are not all in the database file is flushed to the disk
// first, so that a power failure does not lose them.
std::optional<EngineError> log_left_at_close(const std::string& database_path,
                                             const sql::SqlResult<WalCheckpointCounts>& final_checkpoint,
                                             bool erased_pages_in_log);

}  // namespace korvane
