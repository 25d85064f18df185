// SQLite's variable-length integers, as its records and FTS5's own records and pages store
// them: 7 bits per byte, most significant first, while a byte's top bit is set, and all 8
// bits of a ninth byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::sql {

// The varint at `at` in `bytes`, with `at` moved past it; nullopt when `at` is at the end.
// A varint cut short by the end holds the bits read so far.
std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& at);

}  // namespace korvane::sql
