/*
 * Prints embedder errors and escapes text for messages. quote_escaped walks the text one UTF-8
 * code point at a time with utf8proc. It copies printable characters unchanged and writes short or
 * hex escapes for the rest. to_string and quote_escaped_excerpt both build on it.
 */
#include "embedder-api/embedder_error.h"

#include <utf8proc.h>

#include <cstdio>

#include "platform/text/utf8.h"

namespace korvane {

namespace {

// Control, format, unassigned, private-use, surrogate, line and paragraph separator and mark
// characters count as unprintable. Among space separators, only the ASCII space prints.
bool is_printable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:  // combining marks would attach to the quote or escape
    case UTF8PROC_CATEGORY_ME:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return cp == ' ';
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, const char* prefix, unsigned value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "\\%s{%x}", prefix, value);
  out += buf;
}

}  // namespace

const std::string& EmbedderError::message() const {
  // The static empty string lets a Timeout return a reference that outlives the call.
  static const std::string kEmpty;
  if (auto* failed = std::get_if<Failed>(&value_)) return failed->message;
  return kEmpty;
}

std::string EmbedderError::to_string() const {
  if (is_timeout()) return "Timeout";
  return "Failed { message: " + quote_escaped(message()) + " }";
}

std::string quote_escaped_excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return quote_escaped(text);
  return quote_escaped(text::shortened(text, limit)) + " (" + std::to_string(text.size()) + " bytes)";
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + pos, size - pos, &cp);
    // An invalid sequence escapes only its first byte, and decoding resumes at the next byte, so
    // one bad byte never swallows valid characters after it.
    if (len <= 0) {
      append_hex_escape(out, "x", bytes[pos]);
      ++pos;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(static_cast<size_t>(pos), static_cast<size_t>(len)));
        } else {
          append_hex_escape(out, "u", static_cast<unsigned>(cp));
        }
    }
    pos += len;
  }
  out += "\"";
  return out;
}

}  // namespace korvane
