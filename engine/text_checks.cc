/*
 * Decides whether a text holds only Unicode white space, walking it code point by code point with
 * utf8proc and stopping at the first character that is not white space or cannot be decoded.
 */
#include "engine/text_checks.h"

#include <utf8proc.h>

namespace korvane {

namespace {

// The Unicode White_Space property.
bool is_white_space(utf8proc_int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + pos, size - pos, &cp);
    // A negative length from utf8proc_iterate marks a bad sequence, so malformed UTF-8 is never
    // blank; an empty text skips the loop and counts as blank.
    if (len <= 0 || !is_white_space(cp)) return false;
    pos += len;
  }
  return true;
}

}  // namespace korvane
