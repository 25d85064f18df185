// The refusal of a file whose content the engine cannot work on as it stands (rows out of
// step with each other, a damaged index of its own, something it did not make that would
// act inside its statements), told of the file: CorruptionError at stage SchemaProbe,
// naming the file, the table and what is wrong, and saying how to set it right. A refused
// file is left as it was.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The refusal: `finding` says what the file holds, as a phrase that follows its name
// ("holds ... in canonical_nodes: ...; <what to do>"); the refusal adds that the file was
// left as it was.
EngineOpenError damaged_content(const std::string& path, std::string finding);

// The failure of a check reading what it checks: pages SQLite finds malformed (the
// failure's code is SQLITE_CORRUPT or one of its extended codes) pass the check, which is of
// well-formed content, and SQLite reports them at the first use that reads them; any other
// failure fails the open as a probe's does (map_open_sqlite_error, stage SchemaProbe).
OpenResult<void> check_unreadable(const sql::SqliteError& error);

// An SQL identifier as a statement names it: in double quotes, each one inside doubled.
std::string sql_identifier(std::string_view name);

// The command that runs `statements` on the file at `path` with the sqlite3 shell, as a
// refusal shows it: sqlite3 "<path>" '<statements>', the statements in double quotes
// instead when they hold a single quote and nothing a shell reads inside double quotes.
std::string sqlite3_command(const std::string& path, std::string_view statements);

}  // namespace korvane
