// The mark that ties a telemetry file to this database: 128 random bits from the operating
// system, made when the database first writes telemetry and kept in it (the open-state key
// "telemetry_mark", as 32 lowercase hexadecimal digits), which the engine writes into every
// telemetry file it writes, as a record of its own, one line:
//
//   {"database_mark":"<32 hexadecimal digits>","schema_version":1,"type":"mark"}
//
// A reader of the file skips it by its "type", as it tells query records ("event") and
// feedback records apart. The sink writes it when telemetry is enabled on a file, and again
// before the next record whenever the file it appends to is another one than it marked
// (replaced at its path, or emptied). An erasure rewrites a file only when it holds this
// record: no file the engine did not write can, since nobody can guess the value and it
// leaves the database only into the files its engines write, never into a message or a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

// The stored mark when it has the form the engine writes; nothing otherwise (none stored,
// or another program stored something else, which proves nothing).
sql::SqlResult<std::optional<std::string>> stored_telemetry_mark(sql::Connection& conn);

// The stored mark, made and stored first when there is none of that form.
sql::SqlResult<std::string> telemetry_mark_for_writing(sql::Connection& conn);

// The mark's record, ending with a line feed.
std::string telemetry_mark_line(std::string_view mark);

// What an erasure looks for in a file: the mark as its record holds it.
std::string telemetry_mark_pattern(std::string_view mark);

}  // namespace korvane
