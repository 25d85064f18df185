// Triggers on the engine's tables. The engine creates none: a trigger there was added by
// another program, and would run inside the engine's own statements, where it can keep a
// copy of what an erasure removes (a BEFORE DELETE trigger that copies each body into a
// table of its own) or change rows behind the engine's back. A file carrying one is
// refused before anything writes to it, naming each trigger and how to drop it.
#pragma once

#include <string>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// Refuses (damaged_content) a file with a trigger on a table of the engine
// (schema::is_engine_table) or on a shadow table of one of its virtual tables (the
// full-text and vector tables keep their rows in tables named after them). Triggers on
// tables of the file's own are its business.
OpenResult<void> refuse_foreign_triggers(sql::Connection& conn, const std::string& path);

}  // namespace korvane
