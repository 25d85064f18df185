// Cursors kept as text in _korvane_open_state (the projection cursor, the reserved write
// cursor floor) and how they read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

// Parses a stored cursor: decimal digits with one optional leading "+", within u64.
std::optional<uint64_t> parse_stored_cursor(std::string_view text);

}  // namespace korvane
