// The indexes the engine relies on, kept as the steps make them: the unique indexes that
// give a logical id at most one current node and one current edge (without them, reads and
// searches would return two current versions of one id), the write-cursor indexes
// through which an open reads the ends of the cursors and an erasure finds its rows, and
// the indexes through which an erasure, a purge and a read of crossed boundaries reach the
// few rows they touch (every version of a logical id, the edges a cursor superseded, the
// window bounds, the full-text tables' stored rows by write cursor).
// Another program may have dropped one, or put another index under its name. An open
// makes it again; a file whose rows already break a unique one is refused, untouched,
// naming the ids that have more than one current row.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Reading only: refuses (damaged_content) a file at `version` whose kept unique index is
// missing or not as its step makes it while the rows break it.
OpenResult<void> refuse_broken_uniqueness(sql::Connection& conn, uint32_t version, const std::string& path);

// Makes every kept index the file at `version` lacks, or holds otherwise, as its step
// makes it (each in a transaction of its own). Runs on the writer once the file is
// migrated; its failure is the open's I/O error naming the index.
OpenResult<void> restore_kept_indexes(sql::Connection& writer, uint32_t version);

}  // namespace korvane
