// The definitions of the engine's tables and indexes in a file: each as this version of
// korvane, or an earlier one the upgrade path knows, made it, or the file is refused.
//
// The engine's tables are those the migration steps make (with the shadow tables of their
// full-text tables), the tables it makes outside the steps (made_outside_steps: the vector
// table and its shadow tables among them), and every table whose name korvane keeps for
// its own ("_korvane_..."). A file at schema version N must hold each of them as the steps
// up to N define it (or, for one they do not make yet, a later step), or as the engine
// outside them does: the CREATE statement that sqlite_schema stores, compared word for
// word (blanks, comments and the letter case of words aside).
// A table of the steps may carry columns of the file's own added at its end (ALTER TABLE
// ... ADD COLUMN) with a name and a type alone. Every index on one of the engine's tables
// must be one the engine makes, as it makes it; an index of the engine's that the file
// lacks is no refusal (the open makes it again: restore_engine_indexes). What differs is
// refused with CorruptionError naming the object, the difference and how to get the rows
// out or set it right: another collation, type or constraint changes what the engine's
// statements store and find, an index of another program's runs inside its writes, and
// a table korvane does not know under one of its names would be taken for its own. The
// file's own tables, and the indexes on them, are its business.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Reading only: refuses (damaged_content) a file at `version` whose engine tables and
// indexes are not as described above. Costs one read of sqlite_schema, whatever the rows.
OpenResult<void> refuse_foreign_definitions(sql::Connection& conn, uint32_t version, const std::string& path);

}  // namespace korvane
