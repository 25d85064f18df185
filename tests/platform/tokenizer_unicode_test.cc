// Checks, for every code point, what the BERT normalizer and pre-tokenizer do with it against
// the reference table tests/data/tokenizer_codepoints.txt (made by
// scripts/gen_tokenizer_golden.py), and the lossy UTF-8 decoder against hand-made byte strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tokenizer/bert_normalizer.h"
#include "platform/tokenizer/bert_pre_tokenizer.h"
#include "platform/tokenizer/unicode_text.h"

namespace korvane::tokenizer {
namespace {

// Holds the parsed reference table. Lines of kind "range" add code points to a named set. Lines of
// any other kind map one code point to a result sequence under a rule name. A rule that never
// appears in the file has no entry in either map.
struct ReferenceTable {
  std::map<std::string, std::set<char32_t>> ranges;              // rule -> code points
  std::map<std::string, std::map<char32_t, std::u32string>> maps;  // rule -> code point -> result
};

// Reads the table line by line and skips blank lines and lines starting with '#'. A range line
// reads as "range RULE FIRST LAST" with inclusive hex bounds. Any other line reads as "KIND RULE
// CP ARROW HEX...": the arrow token is read and discarded, and the hex words that follow, possibly
// none, form the result. If the same rule repeats a code point, the later line overwrites the
// earlier one.
ReferenceTable load_table() {
  ReferenceTable table;
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/data/tokenizer_codepoints.txt");
  // EXPECT rather than ASSERT, because this function returns a value. A missing file yields an
  // empty table, which the caller's ASSERT on the ranges then stops.
  EXPECT_TRUE(in) << "tests/data/tokenizer_codepoints.txt missing";
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind, rule;
    words >> kind >> rule;
    if (kind == "range") {
      std::string first, last;
      words >> first >> last;
      // Both bounds are inclusive. For example, "range punct 21 23" inserts U+0021, U+0022 and
      // U+0023. A word that is not hex makes std::stoul throw, which fails the test.
      for (auto c = std::stoul(first, nullptr, 16); c <= std::stoul(last, nullptr, 16); ++c) {
        table.ranges[rule].insert(static_cast<char32_t>(c));
      }
    } else {
      std::string cp, arrow, hex;
      words >> cp >> arrow;
      std::u32string to;
      while (words >> hex) to.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
      table.maps[rule][static_cast<char32_t>(std::stoul(cp, nullptr, 16))] = to;
    }
  }
  return table;
}

// Pads to at least four uppercase hex digits: 0x41 gives "U+0041" and 0x1F600 gives "U+1F600".
std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Runs the normalizer in place on a one-code-point string and returns what is left, which may be
// empty or longer than one.
std::u32string normalized(char32_t c, BertNormalizerOptions options) {
  std::u32string text(1, c);
  normalize_bert(options, text);
  return text;
}

// Each constant turns on exactly one of the four options, so each check below compares one pass
// alone against its own rule.
constexpr BertNormalizerOptions kCleanOnly{true, false, false, false};
constexpr BertNormalizerOptions kChineseOnly{false, true, false, false};
constexpr BertNormalizerOptions kStripOnly{false, false, true, false};
constexpr BertNormalizerOptions kLowerOnly{false, false, false, true};

// Compares every Unicode scalar value. Mismatches are gathered per category instead of failing per
// code point, so one run reports every category that differs.
TEST(TokenizerUnicode, EveryCodePointBehavesAsTheReference) {
  const ReferenceTable table = load_table();
  ASSERT_FALSE(table.ranges.empty());
  // A rule that is absent from the table counts as not containing the code point.
  auto in = [&](const char* rule, char32_t c) {
    const auto it = table.ranges.find(rule);
    return it != table.ranges.end() && it->second.contains(c);
  };
  std::map<std::string, std::vector<char32_t>> mismatches;
  // char32_t holds more than 0x10FFFF, so the increment after the last value ends the loop instead
  // of wrapping around.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and the table does not cover them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Clean-up: dropped, turned into a space, or kept.
    const std::u32string want_clean = in("removed", c) ? U"" : in("space", c) ? U" " : std::u32string(1, c);
    if (normalized(c, kCleanOnly) != want_clean) mismatches["clean_text"].push_back(c);
    // CJK spacing.
    const std::u32string want_cjk = in("chinese", c) ? std::u32string{U' ', c, U' '} : std::u32string(1, c);
    if (normalized(c, kChineseOnly) != want_cjk) mismatches["handle_chinese_chars"].push_back(c);
    // Accent stripping.
    std::u32string want_strip(1, c);
    // Precedence: "strip-removed" first, then the Hangul arithmetic, then the explicit "strip"
    // map. A code point matching none of them is expected unchanged. maps.at throws if the file
    // has no "strip" lines.
    if (in("strip-removed", c)) {
      want_strip.clear();
    } else if (in("strip-hangul", c)) {
      // Decomposes the syllable arithmetically. For U+AC01, s = 1, which gives 0x1100 + 0 and
      // 0x1161 + 0; because s % 28 = 1, the trailing jamo 0x11A8 is appended.
      const char32_t s = c - 0xAC00;
      want_strip = {0x1100 + s / 588, 0x1161 + s % 588 / 28};
      if (s % 28 != 0) want_strip.push_back(0x11A7 + s % 28);
    } else if (auto m = table.maps.at("strip").find(c); m != table.maps.at("strip").end()) {
      want_strip = m->second;
    }
    if (normalized(c, kStripOnly) != want_strip) mismatches["strip_accents"].push_back(c);
    // Lowercasing.
    std::u32string want_lower(1, c);
    // maps.at throws if the file has no "lower" lines. Code points without a map entry are
    // expected unchanged.
    if (auto m = table.maps.at("lower").find(c); m != table.maps.at("lower").end()) want_lower = m->second;
    if (normalized(c, kLowerOnly) != want_lower) mismatches["lowercase"].push_back(c);
    // Pre-tokenizer: "a" c "b" is one word, three words (punctuation) or two (white space).
    const std::u32string probe{U'a', c, U'b'};
    std::string utf8;
    std::vector<WordSpan> words;
    split_bert_words(probe, true, utf8, words);
    // "punct" takes precedence over "split" when a code point is in both.
    const std::size_t want_words = in("punct", c) ? 3 : in("split", c) ? 2 : 1;
    if (words.size() != want_words) mismatches["pre_tokenizer"].push_back(c);
  }
  for (const auto& [what, cps] : mismatches) {
    std::string list;
    // Lists at most 40 code points, while the message still gives the full count.
    for (std::size_t i = 0; i < cps.size() && i < 40; ++i) list += hex(cps[i]) + " ";
    ADD_FAILURE() << what << ": " << cps.size() << " code points differ: " << list;
  }
}

TEST(TokenizerUnicode, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string want;
  };
  const std::vector<Case> cases = {
      {"valid mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
      {"stray continuation", "a\x80" "b", U"a\uFFFDb"},
      {"two stray continuations", "\x80\xBF", U"\uFFFD\uFFFD"},
      {"truncated at end", "a\xE2\x82", U"a\uFFFD"},
      {"truncated before ascii", "\xF0\x9F\x98" "a", U"\uFFFDa"},
      {"overlong two-byte", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead bytes", "\xF5\xFF\xFE", U"\uFFFD\uFFFD\uFFFD"},
      {"largest scalar", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"embedded NUL", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  // The round trip is checked only for inputs that decode without U+FFFD. A replacement loses the
  // original bytes, so re-encoding could not give them back.
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::decode_utf8(c.bytes), c.want) << c.name;
    if (c.want.find(0xFFFD) == std::u32string::npos) {
      EXPECT_EQ(unicode::encode_utf8(c.want), c.bytes) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane::tokenizer
