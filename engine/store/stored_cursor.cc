/*
 * Turns a stored cursor's text back into a number, refusing anything but digits after one optional
 * plus sign.
 */
#include "engine/store/stored_cursor.h"

namespace korvane {

std::optional<uint64_t> parse_stored_cursor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so value * 10 + digit never wraps past UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace korvane
