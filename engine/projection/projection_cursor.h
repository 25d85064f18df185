// Terminal rows and the projection cursor. Every write cursor gets one terminal row
// ("up_to_date" or "failed") once nothing more is owed for it; the projection cursor is
// the watermark up to which every cursor has one, kept under the open-state key
// "projection_cursor".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr std::string_view kProjectionCursorKey = "projection_cursor";
inline constexpr std::string_view kTerminalUpToDate = "up_to_date";
inline constexpr std::string_view kTerminalFailed = "failed";

// Moves the projection cursor over the contiguous run of cursors that have terminal rows
// and stores it (also when unchanged). Runs inside the caller's transaction.
sql::SqlResult<uint64_t> advance_projection_cursor(sql::Connection& conn);

// The stored cursor; 0 when absent or not an unsigned decimal number.
sql::SqlResult<uint64_t> load_projection_cursor(sql::Connection& conn);

sql::SqlResult<void> store_projection_cursor(sql::Connection& conn, uint64_t cursor);

// Moves the projection cursor back below `first` (when it is not already), so that the
// cursor's row, pending again, is handed to the runtime.
sql::SqlResult<void> hold_projection_cursor_below(sql::Connection& conn, uint64_t first);

// The state of the cursor's terminal row, or nothing when the cursor is still pending.
sql::SqlResult<std::optional<std::string>> terminal_state_for_cursor(sql::Connection& conn, int64_t cursor);

// Writes the cursor's terminal row; a cursor that already has one keeps it.
sql::SqlResult<void> insert_terminal_row(sql::Connection& conn, int64_t cursor, std::string_view state);

}  // namespace korvane
