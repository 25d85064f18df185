/*
 * Decodes one SQLite varint from a byte span and advances the caller's position past it.
 */
#include "platform/sqlite/varint.h"

namespace korvane::sql {

std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  uint64_t value = 0;
  for (int i = 0; i < 9 && at < bytes.size(); ++i) {
    const uint8_t byte = bytes[at++];
    if (i == 8) return (value << 8) | byte;
    // For 0x81 0x00: value becomes 1, then (1 << 7) | 0 = 128, and the clear top bit stops the
    // loop.
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

}  // namespace korvane::sql
