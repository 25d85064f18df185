/*
 * Checks UTF-8 by hand. Each lead byte gives the sequence length, continuation bytes are folded in
 * six bits at a time, and the resulting code point is tested against the range its length may
 * encode.
 */
#include "engine/utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace korvane {

bool is_well_formed_utf8(std::string_view text) {
  // Indexed by sequence length. For example, C0 80 decodes to 0, which is below kMin[2] = 0x80, so
  // it is rejected as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    // Length 0 covers a stray continuation byte or a lead of F8 and above. A sequence cut short by
    // the end of the text also fails here, before any byte past the end is read.
    if (length == 0 || text.size() - i < length) return false;
    uint32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace korvane
