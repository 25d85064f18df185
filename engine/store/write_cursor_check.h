// The write cursors of the canonical rows, as an open finds them. A row's write cursor is
// its name: its full-text, vector, attribute and terminal rows are found by it, and the
// engine gives every row a positive integer of its own. A row whose cursor another
// program set to anything else (a negative number, zero, a fraction, text, a blob) is out
// of step with what was derived from it: an erasure would not find its text, and a row
// that can never be given a terminal row would keep the embedding backlog from ever
// draining. Such a file is refused, naming the row.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Reads the lowest and the highest write cursor of canonical_nodes and of canonical_edges
// (through their write-cursor indexes, a few page reads whatever the file's size): a
// lowest that is not a positive integer, or a highest that is not an integer, refuses the
// file (damaged_content) naming the row. A cursor that is a fraction between two integers
// is not looked for. A file at a version before those indexes is passed over: the next
// open, once it is migrated, reads it.
OpenResult<void> refuse_unsound_write_cursors(sql::Connection& conn, uint32_t version, const std::string& path);

}  // namespace korvane
