/*
 * Checks strings against named "format" values. format_from_name maps a name to a Format, and
 * conforms_to_format dispatches to one hand-written parser per format; Format::Unknown accepts
 * every string. The date and time parsers advance a shared position, and the whole-string checks
 * require that position to reach the end. Host names, mailboxes and URI templates are split on
 * separators and each piece is checked; the IPv4 and IPv6 parsers also serve mailbox address
 * literals.
 */
#include "platform/json_schema/string_formats.h"

#include <array>
#include <utility>

#include "platform/json_schema/ecma_regex.h"
#include "platform/json_schema/json_pointer.h"
#include "platform/json_schema/uri_reference.h"
#include "platform/text/utf8.h"

namespace korvane::json_schema {

using namespace korvane::text;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `count` digits at `pos` as a number.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& value) {
  if (text.size() - pos < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

bool parse_full_date(std::string_view text, size_t& pos) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return false;
  }
  // The day range depends on year and month: 2023-02-29 fails and 2024-02-29 passes. Each part
  // must have exactly its digit count, so "2024-1-05" fails.
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// full-time = partial-time time-offset. A leap second (:60) is valid only when the instant
// it names, moved to UTC by the offset, is 23:59:60.
bool parse_full_time(std::string_view text, size_t& pos) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return false;
  }
  // Second 60 passes this check and is tested against the offset once the offset is known.
  if (hour > 23 || minute > 59 || second > 60) return false;
  // Fractional seconds take any number of digits but need at least one after the dot, so
  // "12:00:00.Z" fails.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return false;
  }
  if (pos >= text.size()) return false;
  int offset_minutes = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    ++pos;
    int offset_hour = 0;
    int offset_minute = 0;
    if (!read_digits(text, pos, 2, offset_hour) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_minute)) {
      return false;
    }
    if (offset_hour > 23 || offset_minute > 59) return false;
    // The offset is held as signed minutes: "+05:30" gives 330 and "-01:00" gives -60.
    offset_minutes = (offset_hour * 60 + offset_minute) * (zone == '+' ? 1 : -1);
  } else {
    return false;
  }
  if (second == 60) {
    // Subtracting the offset from local minutes gives UTC minutes, and the double modulo wraps
    // negatives into 0..1439. For example, "15:59:60-08:00" gives 959 + 480 = 1439, and
    // "00:29:60+00:30" gives 29 - 30 = -1, which wraps to 1439.
    const int utc_minutes = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    if (utc_minutes != 23 * 60 + 59) return false;
  }
  return true;
}

bool is_date_time(std::string_view text) {
  size_t pos = 0;
  if (!parse_full_date(text, pos)) return false;
  // The separator must be 'T' or 't', so "2024-01-01 12:00:00Z", which uses a space, fails.
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return false;
  ++pos;
  return parse_full_time(text, pos) && pos == text.size();
}

bool is_date(std::string_view text) {
  size_t pos = 0;
  return parse_full_date(text, pos) && pos == text.size();
}

bool is_time(std::string_view text) {
  size_t pos = 0;
  return parse_full_time(text, pos) && pos == text.size();
}

// A host name label: letters, digits and hyphens, not starting or ending with a hyphen; an
// internationalised label also admits any non-ASCII character.
bool is_label(std::string_view label, bool allow_non_ascii) {
  // A label must be 1 to 63 bytes long, counting UTF-8 bytes in internationalised labels. An empty
  // label, as from "a..b" or a trailing dot, fails.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  size_t pos = 0;
  while (pos < label.size()) {
    const char c = label[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // decode_utf8 takes pos by reference; on this path the loop does not step pos itself.
      if (!allow_non_ascii || !decode_utf8(label, pos)) return false;
      continue;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    ++pos;
  }
  return true;
}

bool is_host_name(std::string_view text, bool allow_non_ascii) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_label(label, allow_non_ascii)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_atext(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool is_local_part(std::string_view local, bool allow_non_ascii) {
  if (local.empty() || local.size() > 64) return false;
  if (local.front() == '"') {
    // quoted-string: printable ASCII except '"' and '\', or a backslash pair.
    if (local.size() < 2 || local.back() != '"') return false;
    for (size_t i = 1; i + 1 < local.size(); ++i) {
      const auto c = static_cast<unsigned char>(local[i]);
      if (c == '\\') {
        // A backslash needs a character after it that is not the closing quote. In "a\" the pair
        // would take the quote, so it fails.
        if (i + 2 >= local.size()) return false;
        ++i;
        continue;
      }
      if (c == '"' || c < 0x20 || c == 0x7F) return false;
      if (c >= 0x80 && !allow_non_ascii) return false;
    }
    return !allow_non_ascii || is_valid_utf8(local);
  }
  // Unquoted dot-atoms may not start or end with a dot or hold two dots in a row, so "a..b@x"
  // fails.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  size_t pos = 0;
  while (pos < local.size()) {
    const char c = local[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!allow_non_ascii || !decode_utf8(local, pos)) return false;
      continue;
    }
    if (!is_atext(c) && c != '.') return false;
    ++pos;
  }
  return true;
}

bool is_mailbox(std::string_view text, bool allow_non_ascii) {
  // Splitting at the last '@' lets a quoted local part contain '@', as in "\"a@b\"@host".
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (!is_local_part(local, allow_non_ascii)) return false;
  // A domain in square brackets is an address literal: "IPv6:" followed by an IPv6 address, or
  // else an IPv4 address. No host-name check applies to it.
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    const std::string_view literal = domain.substr(1, domain.size() - 2);
    if (literal.starts_with("IPv6:")) return is_ipv6_address(literal.substr(5));
    return is_ipv4_address(literal);
  }
  return is_host_name(domain, allow_non_ascii);
}

// RFC 6570 level 4: literals with expressions "{" [operator] varspec *("," varspec) "}".
bool is_uri_template(std::string_view text) {
  // Outside expressions, non-ASCII bytes are accepted one at a time below, so the UTF-8 check here
  // is what validates them as a whole.
  if (!is_valid_utf8(text)) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '{') {
      // An expression runs to the first '}' after its '{'. A nested '{' fails later as a bad name
      // character.
      const size_t close = text.find('}', pos + 1);
      if (close == std::string_view::npos) return false;
      std::string_view expression = text.substr(pos + 1, close - pos - 1);
      // At most one operator character is stripped, so an expression of only an operator, such as
      // "{+}", fails as empty.
      if (!expression.empty() && std::string_view("+#./;?&=,!@|").find(expression[0]) != std::string_view::npos) {
        expression.remove_prefix(1);
      }
      if (expression.empty()) return false;
      size_t start = 0;
      while (true) {
        const size_t comma = expression.find(',', start);
        std::string_view varspec = expression.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // A varspec ends in either '*' or ':' plus a prefix length of 1 to 4 digits with no
        // leading zero, never both. For example, "var:30" passes, while "var:0", "var:10000" and
        // "var:3*" fail.
        if (varspec.ends_with("*")) {
          varspec.remove_suffix(1);
        } else if (const size_t colon = varspec.find(':'); colon != std::string_view::npos) {
          const std::string_view length = varspec.substr(colon + 1);
          if (length.empty() || length.size() > 4 || length[0] == '0') return false;
          for (char d : length) {
            if (!is_digit(d)) return false;
          }
          varspec = varspec.substr(0, colon);
        }
        // Names allow letters, digits, '_', '.' and %XX escapes, with no dot at either end. An
        // empty name, as from "{a,}", fails.
        if (varspec.empty() || varspec.front() == '.' || varspec.back() == '.') return false;
        for (size_t i = 0; i < varspec.size(); ++i) {
          const char v = varspec[i];
          if (v == '%') {
            if (i + 2 >= varspec.size() || !is_hex(varspec[i + 1]) || !is_hex(varspec[i + 2])) return false;
            i += 2;
          } else if (!is_alpha(v) && !is_digit(v) && v != '_' && v != '.') {
            return false;
          }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      pos = close + 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Outside expressions, control bytes, space, DEL and the listed punctuation are refused; a
    // lone '}' fails here.
    if (byte <= 0x20 || byte == 0x7F || std::string_view("\"'<>\\^`{|}").find(c) != std::string_view::npos) {
      return false;
    }
    if (c == '%' && (pos + 2 >= text.size() || !is_hex(text[pos + 1]) || !is_hex(text[pos + 2]))) return false;
    ++pos;
  }
  return true;
}

bool is_json_pointer(std::string_view text) { return split_pointer(text).has_value(); }

bool is_relative_json_pointer(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  // The leading number is one or more digits with no leading zero: "0/a" and "10#" pass, while
  // "01/a" and "/a" fail.
  if (pos == 0 || (pos > 1 && text[0] == '0')) return false;
  const std::string_view rest = text.substr(pos);
  return rest == "#" || is_json_pointer(rest);
}

bool is_regex(std::string_view text) { return EcmaRegex::compile(text).has_value(); }

}  // namespace

bool is_ipv4_address(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    const size_t start = pos;
    int value = 0;
    // Each part reads at most three digits; a fourth digit is then neither '.' nor the end, so
    // "1234.0.0.0" fails.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    const size_t length = pos - start;
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return false;
    ++parts;
    if (pos == text.size()) break;
    // A dot after the fourth part fails at once, so "1.2.3.4." and "1.2.3.4.5" are refused;
    // "1.2.3." fails on the empty part after its last dot.
    if (text[pos] != '.' || parts == 4) return false;
    ++pos;
  }
  return parts == 4;
}

bool is_ipv6_address(std::string_view text) {
  if (text.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t pos = 0;
  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
    if (pos == text.size()) return true;
  } else if (text[0] == ':') {
    return false;
  }
  while (pos < text.size()) {
    // A trailing dotted quad stands for the last two groups.
    const size_t next_colon = text.find(':', pos);
    const std::string_view piece = text.substr(pos, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - pos);
    if (next_colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (!is_ipv4_address(piece)) return false;
      groups += 2;
      pos = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (!is_hex(c)) return false;
    }
    ++groups;
    if (next_colon == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = next_colon + 1;
    // A second "::" fails, while a "::" at the end closes the address, as in "1::".
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return false;
      compressed = true;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return false;  // a single trailing colon
    }
  }
  // Compression must stand for at least one group, so a compressed address has at most 7 explicit
  // groups; otherwise there must be exactly 8.
  return compressed ? groups <= 7 : groups == 8;
}

bool is_hostname(std::string_view text) { return is_host_name(text, false); }

Format format_from_name(std::string_view name) {
  // Any name outside this table maps to Format::Unknown, which conforms_to_format accepts for
  // every string.
  static constexpr std::array<std::pair<std::string_view, Format>, 16> kFormats{{
      {"date-time", Format::DateTime},
      {"date", Format::Date},
      {"time", Format::Time},
      {"email", Format::Email},
      {"idn-email", Format::IdnEmail},
      {"hostname", Format::Hostname},
      {"ipv4", Format::Ipv4},
      {"ipv6", Format::Ipv6},
      {"uri", Format::Uri},
      {"uri-reference", Format::UriReference},
      {"iri", Format::Iri},
      {"iri-reference", Format::IriReference},
      {"uri-template", Format::UriTemplate},
      {"json-pointer", Format::JsonPointer},
      {"relative-json-pointer", Format::RelativeJsonPointer},
      {"regex", Format::Regex},
  }};
  for (const auto& [format_name, format] : kFormats) {
    if (format_name == name) return format;
  }
  return Format::Unknown;
}

bool conforms_to_format(Format format, std::string_view text) {
  switch (format) {
    case Format::Unknown:
      return true;
    case Format::DateTime:
      return is_date_time(text);
    case Format::Date:
      return is_date(text);
    case Format::Time:
      return is_time(text);
    case Format::Email:
      return is_mailbox(text, false);
    case Format::IdnEmail:
      return is_mailbox(text, true);
    case Format::Hostname:
      return is_host_name(text, false);
    case Format::Ipv4:
      return is_ipv4_address(text);
    case Format::Ipv6:
      return is_ipv6_address(text);
    case Format::Uri:
      return is_absolute_uri(text, UriFlavour::Uri);
    case Format::UriReference:
      return is_uri_reference(text, UriFlavour::Uri);
    case Format::Iri:
      return is_absolute_uri(text, UriFlavour::Iri);
    case Format::IriReference:
      return is_uri_reference(text, UriFlavour::Iri);
    case Format::UriTemplate:
      return is_uri_template(text);
    case Format::JsonPointer:
      return is_json_pointer(text);
    case Format::RelativeJsonPointer:
      return is_relative_json_pointer(text);
    case Format::Regex:
      return is_regex(text);
  }
  return true;
}

}  // namespace korvane::json_schema
