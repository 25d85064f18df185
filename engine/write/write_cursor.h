// The last assigned write cursor, loaded at open from the largest cursor stored in the
// canonical and operational tables and the terminal rows, with the reserved floor of
// dropped edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/engine_error.h"
#include "engine/store/stored_cursor.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The largest write_cursor of one of the cursor-carrying tables (0 when empty).
sql::SqlResult<uint64_t> max_cursor(sql::Connection& conn, std::string_view table);

// The largest of the five tables' cursors and the 'tc33_reserved_write_cursor' floor.
// A table that cannot be read fails the open (a cursor counted as 0 would be handed
// out again); a floor that is absent or does not parse counts as 0.
OpenResult<uint64_t> load_next_cursor(sql::Connection& conn);

}  // namespace korvane
