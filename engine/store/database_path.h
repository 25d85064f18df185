// The canonical form of a database path: its parent directory resolved (symbolic links
// followed, the directory must exist), its last component kept as given. ":memory:" is
// refused: the engine is file-backed.
#pragma once

#include <string>

#include "engine/engine_error.h"

namespace korvane {

OpenResult<std::string> canonical_database_path(const std::string& path);

}  // namespace korvane
