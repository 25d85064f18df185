// What an open checks about the files at a database path before it creates or opens any
// of them, so a path that cannot hold a database is refused with its name and the reason,
// nothing is left behind, and no open ever waits on a FIFO: the database file, when it
// exists, must be a regular file that this process may read and write; its lock file and
// its SQLite side files ("-wal", "-shm", "-journal"), when they exist, regular files.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine_error.h"

namespace korvane {

// Also refused: an SQLite side file this process may not read and write.
OpenResult<void> check_database_files(const std::string& canonical_path);

// Only an empty file is taken as a new database: a database file that is not empty and
// does not begin with the SQLite header is refused as HeaderProbe corruption (SQLite
// would take a file shorter than its header for an empty database and write one over
// it). A file that cannot be read passes: the writer's open says why.
OpenResult<void> check_database_header(const std::string& canonical_path);

// "could not open database: "<path>" is read-only (...)": the refusal of a file the
// process may not write.
std::string read_only_database_message(const std::string& path);

// Why SQLite had to open the file read-only: when this process may not write it (or its
// file system is mounted read-only), read_only_database_message; when it may, the open for
// writing failed for another reason (an I/O error of the disk or the file system), which
// the message says with the system's reason where a second try shows one.
std::string read_only_open_message(const std::string& path);

// `what`, the quoted path and what is wrong with it: "<what>: "<path>" <finding>".
std::string path_failure(std::string_view what, const std::string& path, std::string_view finding);
// `what`, the quoted path and the text of an errno value: "<what>: "<path>": <text>".
std::string path_errno_failure(std::string_view what, const std::string& path, int error);

// What a file of this mode is, when it is not a regular file ("is a directory", "is a
// FIFO (named pipe)", ...); empty for a regular file.
std::string_view non_regular_file_kind(unsigned mode);

}  // namespace korvane
