// The indexes the engine relies on, kept as the steps make them: every index the steps up
// to a file's schema version make. The unique ones give a logical id at most one current
// node and one current edge (without them, reads and searches would return two current
// versions of one id); the others are how a read, an open, an erasure and a purge reach the
// few rows they touch (the ends of the write cursors, every version of a logical id, the
// edges a cursor superseded, the window bounds, the full-text tables' stored rows by write
// cursor). Another program may have dropped one: an open makes it again; a file whose rows
// already break a unique one is refused, untouched, naming the ids that have more than one
// current row. (One held otherwise than the steps make it is refused by
// refuse_foreign_definitions.)
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Reading only: refuses (damaged_content) a file at `version` whose unique index is missing
// or not as its step makes it while the rows break it.
OpenResult<void> refuse_broken_uniqueness(sql::Connection& conn, uint32_t version, const std::string& path);

// Makes every index of the steps up to `version` that the file lacks, as its step makes it
// (each in a transaction of its own). Runs on the writer once the file is migrated; its
// failure is the open's I/O error naming the index. Costs one read of sqlite_schema when
// nothing lacks.
OpenResult<void> restore_kept_indexes(sql::Connection& writer, uint32_t version);

}  // namespace korvane
