// Reading whole numbers written in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::text {

// An unsigned decimal with at most one leading "+" and nothing else, that fits 64 bits;
// anything else (empty, a sign alone, "-", spaces, other characters, an overflow) is none.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace korvane::text
