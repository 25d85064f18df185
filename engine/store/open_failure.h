// An open's failure told with the database file's name and what stands in the way.
#pragma once

#include <string>

#include "engine/engine_error.h"

namespace korvane {

// Names the file in the error (naming_database_file) and completes a bare "could not open
// database" that SQLite's failure left: "could not open database: "<path>" <finding>", where
// the finding says the file is held by another process (SQLite found it locked), that its
// folder is read-only to this process (SQLite creates the log and its index there), or,
// failing those, what SQLite said.
EngineOpenError explain_open_failure(EngineOpenError error, const std::string& canonical_path);

}  // namespace korvane
