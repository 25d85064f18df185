/*
 * Parses a whole unsigned decimal with std::from_chars after dropping one leading plus sign, which
 * from_chars itself would refuse; leftover characters or an overflow give nothing.
 */
#include "platform/text/decimal.h"

#include <charconv>
#include <system_error>

namespace korvane::text {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace korvane::text
