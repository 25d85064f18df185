// The settings of the engine's full-text tables: the rows of each table's "_config" table
// (FTS5 keeps a table's settings there, and reads them at the table's first use in each
// transaction). korvane writes two: FTS5's own format version (the integer 4, or 5 once a
// delete in secure-delete mode has run) and secure-delete (the integer 0 or 1, which an
// erasure reads to choose its road). Every other setting (page size, merging, hash size,
// rank) stays FTS5's default. Another program can store any row there, and FTS5 reads some
// otherwise than korvane does: secure-delete as the real 1.0 or the text '1x' is no
// setting to FTS5 and "on" to a plain integer read, so an erasure would leave the words it
// removes in the index; a hash size of 1 with merging off makes an erasure of a large file
// fail for want of disk; a format version FTS5 does not know makes every use fail. So an
// open refuses a file whose full-text settings are not as korvane writes them, naming the
// table, the setting and the statement that sets it right.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Reading only: refuses (damaged_content) a file at `version` one of whose full-text tables
// lacks its format version or holds a setting korvane does not write, or one of another
// value or type than it writes. Costs a read of each "_config" table (two rows each).
OpenResult<void> refuse_foreign_fulltext_settings(sql::Connection& conn, uint32_t version, const std::string& path);

}  // namespace korvane
