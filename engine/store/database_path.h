// The canonical form of a database path: its parent directory resolved (symbolic links
// followed, the directory must exist), then a symbolic link in the last component
// followed the same way, link after link; the file itself need not exist. ":memory:" is
// refused: the engine is file-backed.
#pragma once

#include <string>

#include "engine/engine_error.h"

namespace korvane {

OpenResult<std::string> canonical_database_path(const std::string& path);

}  // namespace korvane
