/*
 * Converts between UTF-8 and code points and answers the character-class questions of the
 * normalizer and pre-tokenizer. Decoding checks one sequence at a time through sequence_length, so
 * each ill-formed run becomes a single replacement character. The class tests answer ASCII inline.
 * Everything else goes through in_ranges over the sorted tables, or to utf8proc for general
 * categories, decompositions and combining classes. to_nfd decomposes only what the decomposing
 * table lists, then reorders combining marks.
 */
#include "platform/tokenizer/unicode_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/tokenizer/unicode_tables.h"

namespace korvane::tokenizer::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// The tables must be sorted by first and must not overlap. upper_bound finds the first range
// starting after c, so only the range just before it can hold c.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or the length of its maximal
// ill-formed prefix as a negative number (at least one byte is always consumed).
int sequence_length(std::string_view s, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  int need;
  // Only the second byte has tighter limits. After E0 it must lie in A0..BF, so the overlong E0 80
  // fails at its second byte.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5..FF and lone continuation bytes cannot start a sequence and are consumed as one
    // byte.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The negative count is the length of the ill-formed prefix. E2 82 at the end of input returns
    // -2, so both bytes become one U+FFFD. E0 80 returns -1, and the 80 that follows then yields a
    // second U+FFFD.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -i;
    value = (value << 6) | (b & 0x3F);
  }
  out = value;
  return need + 1;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // No text has more code points than bytes, so this reserve is always enough.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    char32_t c = 0;
    const int n = sequence_length(bytes.substr(i), c);
    if (n > 0) {
      out.push_back(c);
      i += static_cast<std::size_t>(n);
    } else {
      out.push_back(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// U+00E9 becomes C3 A9: the lead byte takes the top bits and each following byte carries six bits.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_whitespace(char32_t c) {
  // Below the space character, only tab through carriage return count; 0x21..0x84 never do.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return in_ranges(control_ranges(), c);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return in_ranges(punctuation_ranges(), c);
}

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The table search is skipped below U+0300, where the answer is always false.
bool is_nonspacing_mark(char32_t c) { return c >= 0x300 && in_ranges(nonspacing_mark_ranges(), c); }

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  // Zero width non-joiner and joiner have category Cf, so they are accepted before the category
  // switch.
  if (c == 0x200C || c == 0x200D) return true;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

void append_lowercase(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    // ASCII lowercases by adding 32 to A..Z. Other code points are found by binary search on
    // `from`, and any code point missing from the table stays unchanged.
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  const auto table = lowercase_mappings();
  const auto it = std::lower_bound(table.begin(), table.end(), c,
                                   [](const LowercaseMapping& m, char32_t value) { return m.from < value; });
  if (it == table.end() || it->from != c) {
    out.push_back(c);
    return;
  }
  out.push_back(it->to);
  if (it->to2 != 0) out.push_back(it->to2);
}

void to_nfd(std::u32string& chars) {
  // Fast path: text without anything that decomposes or reorders stays as it is.
  const bool plain = std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c < 0xC0; });
  // The loop below passes every code point under U+00C0 through unchanged, and ccc gives them
  // class 0, so text made only of them would come out as it went in.
  if (plain) return;
  std::u32string out;
  out.reserve(chars.size() + chars.size() / 4);
  std::array<utf8proc_int32_t, 32> buf{};
  for (char32_t c : chars) {
    if (c < 0xC0 || !in_ranges(decomposing_ranges(), c)) {
      out.push_back(c);
      continue;
    }
    int last_boundclass = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf.data(),
                                           static_cast<utf8proc_ssize_t>(buf.size()),
                                           UTF8PROC_DECOMPOSE, &last_boundclass);
    // utf8proc_decompose_char returns a negative error or the length it needs, which may exceed
    // the 32-entry buffer. In both cases the character is kept undecomposed.
    if (n <= 0 || static_cast<std::size_t>(n) > buf.size()) {
      out.push_back(c);  // cannot happen for a scalar value; keep the character rather than lose it
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buf[i]));
  }
  // Canonical ordering: within every run of non-starters, a stable sort by combining class.
  auto ccc = [](char32_t c) {
    // Code points below U+0300 get class 0 without a property lookup.
    return c < 0x300 ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
  };
  std::size_t i = 0;
  while (i < out.size()) {
    if (ccc(out[i]) == 0) {
      ++i;
      continue;
    }
    // A run of a, U+0301 (class 230), U+0323 (class 220) becomes a, U+0323, U+0301. A starter ends
    // the run, so marks never move across it.
    std::size_t j = i;
    while (j < out.size() && ccc(out[j]) != 0) ++j;
    if (j - i > 1) {
      std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                       [&](char32_t a, char32_t b) { return ccc(a) < ccc(b); });
    }
    i = j;
  }
  chars = std::move(out);
}

}  // namespace korvane::tokenizer::unicode
