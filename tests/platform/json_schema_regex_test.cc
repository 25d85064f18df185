// ECMA-262 patterns as "pattern" reads them: the meaning ECMA gives them (not Oniguruma's
// defaults), the constructs ECMA refuses, and the search limits.
#include <gtest/gtest.h>

#include <string>

#include "platform/json_schema/ecma_regex.h"

namespace korvane::json_schema {
namespace {

bool matches(std::string_view pattern, std::string_view subject) {
  auto regex = EcmaRegex::compile(pattern);
  EXPECT_TRUE(regex.has_value()) << pattern << ": " << (regex ? "" : regex.error());
  if (!regex) return false;
  auto result = regex->search(subject);
  EXPECT_TRUE(result.has_value()) << pattern << ": " << (result ? "" : result.error());
  return result.value_or(false);
}

TEST(EcmaRegex, MeaningFollowsEcma262) {
  struct Case {
    const char* pattern;
    std::string_view subject;
    bool match;
  };
  const Case cases[] = {
      // Searches anywhere; ^ and $ are the ends of the whole string, never of a line.
      {"b", "abc", true},
      {"^abc$", "abc", true},
      {"^abc$", "abc\n", false},
      {"^b", "a\nb", false},
      {"a$", "a\nb", false},
      // "." is any code point but a line terminator.
      {"^.$", "\n", false},
      {"^.$", "\r", false},
      {"^.$", "\xe2\x80\xa8", false},                 // U+2028
      {"^.$", "\xf0\x9f\x98\x80", true},               // U+1F600 is one character
      {"^..$", "\xc3\xa9\xc3\xa9", true},              // two code points
      // \d and \w are ASCII; \s is Unicode white space.
      {"^\\d$", "7", true},
      {"^\\d$", "\xd9\xa3", false},                    // ARABIC-INDIC DIGIT THREE
      {"^\\w$", "_", true},
      {"^\\w$", "\xc3\xa9", false},                    // é
      {"^\\s$", "\xc2\xa0", true},                     // NO-BREAK SPACE
      {"^\\s$", "\xef\xbb\xbf", true},                 // BOM
      {"^\\S$", "x", true},
      {"\\bfoo\\b", "a foo b", true},
      {"\\bfoo\\b", "\xc3\xa9" "foo", true},           // é is no word character for \b
      {"\\Bfoo", "afoo", true},
      // Escapes of code points.
      {"^\\u00e9$", "\xc3\xa9", true},
      {"^\\ud83d\\ude00$", "\xf0\x9f\x98\x80", true},   // surrogate pair
      {"^\\u{1F600}$", "\xf0\x9f\x98\x80", true},
      {"^\\x41$", "A", true},
      {"^\\cJ$", "\n", true},
      {"^\\0$", std::string_view("\0", 1), true},
      {"^\\t\\n\\v\\f\\r$", "\t\n\v\f\r", true},
      {"^\\/\\.\\*$", "/.*", true},
      // Classes.
      {"^[a-c]+$", "abcab", true},
      {"^[^a-c]$", "d", true},
      {"^[\\d-z]+$", "1-z", true},                     // a set beside '-' makes it literal
      {"^[\\w.]+$", "a.b_c", true},
      {"^[\\D]$", "a", true},
      {"^[\\s\\S]$", "\n", true},
      {"^[\\b]$", "\b", true},
      {"^[]]$", "]", false},                          // [] matches nothing, then a literal ]
      {"^[^]$", "\n", true},                          // [^] matches anything
      {"^[\\u00e0-\\u00ff]$", "\xc3\xa9", true},
      {"^[\\[\\]&&]+$", "[]&&", true},                 // no Oniguruma class set operations
      {"^[[:alpha:]]$", ":]", true},                   // no POSIX brackets: a class, then "]"
      // Groups, quantifiers, references.
      {"^(ab)+$", "ababab", true},
      {"^(?:ab){2}$", "abab", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{2,}$", "aaaa", true},
      {"^a+?b$", "aab", true},
      {"^(a)\\1$", "aa", true},
      {"^(?<x>a)\\k<x>$", "aa", true},
      {"^(?<x>a)(b)\\2$", "abb", true},                // numbered groups count with named ones
      {"^a(?=b)", "ab", true},
      {"^a(?!b)", "ab", false},
      {"(?<=a)b", "ab", true},
      {"(?<!a)b", "ab", false},
      // Braces that are no quantifier are literals (ECMA-262 annex B).
      {"^a{$", "a{", true},
      {"^a{,3}$", "a{,3}", true},
      {"^}$", "}", true},
      // Unicode properties.
      {"^\\p{L}+$", "\xc3\xa9t\xc3\xa9", true},
      {"^\\p{Script=Greek}$", "\xce\xb1", true},
      {"^\\P{L}$", "1", true},
      // Oniguruma syntax means nothing special here.
      {"^#x$", "#x", true},
      {"^a b$", "a b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(matches(c.pattern, c.subject), c.match);
  }
}

TEST(EcmaRegex, ConstructsOutsideEcma262AreRefused) {
  for (const char* pattern : {"\\Z", "\\A", "\\z", "\\G", "\\h", "\\K", "\\R", "\\X", "\\Qa\\E", "\\e", "\\a", "\\q",
                              "a++", "a*+", "a?+", "a{2}+", "a{2}{3}", "*a", "+", "?", "{2}", "^*", "$+", "\\b+",
                              "(?=a)*", "(?i)a", "(?m)^a", "(?#comment)", "(?>a)", "(?P<n>a)", "(", ")", "(a", "a)",
                              "[a", "[z-a]", "a{3,2}", "\\", "\\ud800", "\\udc00", "\\u{110000}", "\\x4", "\\u12",
                              "\\1", "(a)\\2", "\\k<n>", "(?<n>a)\\k<m>", "(?<n>a)(?<n>b)", "(?<1a>x)", "\\c1",
                              "[\\B]", "[\\1]", "\\01", "\\p{Script=}", "\\p{Nope=L}", "\\p{NoSuchProperty}",
                              "\xff"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(EcmaRegex::compile(pattern).has_value());
  }
}

TEST(EcmaRegex, NestingIsBounded) {
  const size_t deep = kRegexMaxGroupNesting + 50;
  const std::string too_deep = std::string(deep, '(') + std::string(deep, ')');
  EXPECT_FALSE(EcmaRegex::compile(too_deep).has_value());
  const std::string fine = std::string(50, '(') + "a" + std::string(50, ')');
  EXPECT_TRUE(EcmaRegex::compile(fine).has_value());
  // A pathologically deep pattern never reaches the parser's recursion.
  EXPECT_FALSE(EcmaRegex::compile(std::string(200'000, '(')).has_value());
}

TEST(EcmaRegex, SearchLimitsStopRunawayBacktracking) {
  for (const char* pattern : {"^(a+)+$", "^(a|a)*$", "^(\\w+\\s?)*$", "(x+x+)+y"}) {
    SCOPED_TRACE(pattern);
    auto regex = EcmaRegex::compile(pattern);
    ASSERT_TRUE(regex.has_value());
    const std::string subject = std::string_view(pattern) == "(x+x+)+y" ? std::string(5000, 'x') : std::string(200, 'a') + "!";
    const auto result = regex->search(subject);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("backtracking limit"), std::string::npos) << result.error();
  }
  // Ordinary searches over long subjects stay within the limits.
  auto simple = EcmaRegex::compile("[0-9]{3}-[0-9]{4}");
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(simple->search(std::string(200'000, 'a') + "555-1234"), true);
  EXPECT_EQ(simple->search(std::string(200'000, 'a')), false);
}

}  // namespace
}  // namespace korvane::json_schema
