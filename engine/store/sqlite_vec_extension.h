// Registration of the sqlite-vec extension for every connection opened afterwards in
// the process. Its vec0.so is loaded from the folder sqlite-vec/ beside the binary that
// carries the engine (the Python module, a test or a program).
#pragma once

#include <expected>
#include <string>

namespace korvane {

// Loads the library once per process and registers it with SQLite on every call (SQLite
// forgets registrations when it is shut down for reconfiguration); a load failure is
// remembered and returned to every later caller, with a message naming the path it tried.
std::expected<void, std::string> register_sqlite_vec_extension();

// The path register_sqlite_vec_extension loads from.
std::string sqlite_vec_library_path();

// Loads the library at `path` and resolves its entry point, without registering it.
// Returns the entry point or a message naming the path.
std::expected<void (*)(), std::string> load_sqlite_vec_library(const std::string& path);

}  // namespace korvane
