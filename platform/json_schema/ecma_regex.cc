/*
 * Translates an ECMA-262 regular expression into Oniguruma syntax, then compiles and runs it with
 * Oniguruma. translate_ecma_pattern decodes the UTF-8 into code points and hands them to
 * PatternTranslator, a recursive-descent parser that writes Oniguruma text as it reads and stops
 * at the first error, which it reports with an offset. EcmaRegex::compile checks the length,
 * translates, initializes Oniguruma once per process and compiles under a mutex. search gives each
 * call its own stack and retry limits, so a search that backtracks too long ends as an error.
 */
#include "platform/json_schema/ecma_regex.h"

#include <oniguruma.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_schema/schema_messages.h"
#include "platform/text/utf8.h"

namespace korvane::json_schema {

using namespace korvane::text;

namespace {

// ECMA-262 WhiteSpace and LineTerminator, the members of \s.
constexpr std::string_view kSpaceSet =
    "\\x{9}-\\x{d}\\x{20}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
    "\\x{3000}\\x{feff}";
// ECMA's \d and \w are ASCII only; spelling them as explicit ranges keeps them so, whatever
// Oniguruma's own \d and \w would cover.
constexpr std::string_view kDigitSet = "0-9";
constexpr std::string_view kWordSet = "A-Za-z0-9_";
// "." matches everything but the line terminators.
constexpr std::string_view kDot = "[^\\x{a}\\x{d}\\x{2028}\\x{2029}]";

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Returns -1 for a character that is not hex, so every caller tests for >= 0.
int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A literal code point in Oniguruma syntax: letters and digits as they are, everything else
// by code point, so no character can take a meta meaning.
std::string literal(char32_t c) {
  // For example 'a' stays "a" while '.' becomes \x{2e}, so emitted text never needs escaping by
  // context, inside a class or outside one.
  if (is_ascii_alnum(c)) return std::string(1, static_cast<char>(c));
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(c));
  return buffer;
}

// One member of a character class: a single code point or a predefined set.
struct ClassAtom {
  // Exactly one of the two is in use: a code point can bound a range, a set cannot.
  std::optional<char32_t> code_point;
  std::string set;  // Oniguruma class content ("0-9") or a nested class ("[^0-9]")
};

// Holds the pattern as code points, a cursor pos_, the output text and the first error. Every
// parse method reads at pos_, appends to out_ and returns at once once error_ is set, so one
// failure unwinds the whole descent without exceptions.
class PatternTranslator {
 public:
  explicit PatternTranslator(std::u32string pattern) : p_(std::move(pattern)) {}

  // Groups are counted before parsing so back-references can be checked. parse_disjunction returns
  // at an unmatched ')' without consuming it, which is how a stray ')' at the top level is caught
  // here.
  std::expected<std::string, std::string> run() {
    count_groups();
    if (!error_.empty()) return std::unexpected(error_);
    parse_disjunction(0);
    if (error_.empty() && pos_ < p_.size()) fail("unmatched ')'");
    if (!error_.empty()) return std::unexpected(error_);
    return out_;
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  char32_t cur() const { return p_[pos_]; }
  bool peek_is(size_t offset, char32_t c) const { return pos_ + offset < p_.size() && p_[pos_ + offset] == c; }
  // Keeps only the first message, with the offset current when it failed, so failures met while
  // unwinding cannot overwrite it.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message) + " at offset " + std::to_string(pos_);
  }

  // The number of capturing groups and their names, needed before the pattern is read
  // because ECMA back-references may point forward.
  void count_groups() {
    // A light scan that tracks only escapes and classes: a '(' inside [...] or after a backslash
    // opens no group.
    bool in_class = false;
    for (size_t i = 0; i < p_.size(); ++i) {
      const char32_t c = p_[i];
      if (c == '\\') {
        ++i;
      } else if (in_class) {
        if (c == ']') in_class = false;
      } else if (c == '[') {
        in_class = true;
      } else if (c == '(') {
        // "(?<name" counts as a group and records its name; "(?:" and the lookarounds "(?=",
        // "(?!", "(?<=" and "(?<!" do not count.
        if (i + 1 < p_.size() && p_[i + 1] == '?') {
          if (i + 2 < p_.size() && p_[i + 2] == '<' && i + 3 < p_.size() && p_[i + 3] != '=' && p_[i + 3] != '!') {
            ++group_count_;
            std::string name;
            for (size_t j = i + 3; j < p_.size() && p_[j] != '>'; ++j) {
              // Only ASCII characters are kept here; read_group_name later refuses a name with any
              // other character.
              if (p_[j] < 0x80) name.push_back(static_cast<char>(p_[j]));
            }
            // pos_ is set to the second definition's '(' so that the reported offset points at it.
            if (!group_names_.insert(name).second) {
              pos_ = i;
              fail("duplicate group name '" + name + "'");
              return;
            }
          }
        } else {
          ++group_count_;
        }
      }
    }
  }

  void parse_disjunction(unsigned depth) {
    // Each group adds one level, so recursion depth stays within kRegexMaxGroupNesting however
    // deeply the pattern nests.
    if (depth > kRegexMaxGroupNesting) {
      fail("groups nested too deeply");
      return;
    }
    // Terms are read until '|' or ')'; a ')' is left for parse_group, or for run at the top level,
    // to consume.
    while (error_.empty()) {
      while (error_.empty() && !at_end() && cur() != '|' && cur() != ')') parse_term(depth);
      if (!error_.empty() || at_end() || cur() != '|') return;
      out_ += '|';
      ++pos_;
    }
  }

  void parse_term(unsigned depth) {
    const char32_t c = cur();
    bool quantifiable = true;
    switch (c) {
      // ECMA without the m flag anchors only at the subject's ends, so ^ and $ become \A and \z
      // rather than Oniguruma's line anchors; \z also never matches before a trailing newline.
      case '^':
        out_ += "\\A";
        ++pos_;
        quantifiable = false;
        break;
      case '$':
        out_ += "\\z";
        ++pos_;
        quantifiable = false;
        break;
      case '.':
        out_ += kDot;
        ++pos_;
        break;
      case '(':
        quantifiable = parse_group(depth);
        break;
      case '[':
        parse_class();
        break;
      case '\\':
        // Word boundaries are assertions, so they are marked as not quantifiable.
        if (peek_is(1, 'b') || peek_is(1, 'B')) {
          out_ += peek_is(1, 'b') ? "\\b" : "\\B";
          pos_ += 2;
          quantifiable = false;
        } else {
          ++pos_;
          parse_atom_escape();
        }
        break;
      case '*':
      case '+':
      case '?':
        fail("nothing to repeat");
        return;
      // A '{' that forms no valid {n}, {n,} or {n,m} is a literal brace: "{x}" stays literal,
      // while "{2}" at the start has nothing to repeat.
      case '{':
        if (brace_quantifier_at(pos_)) {
          fail("nothing to repeat");
          return;
        }
        out_ += literal(c);
        ++pos_;
        break;
      default:
        out_ += literal(c);
        ++pos_;
        break;
    }
    if (!error_.empty()) return;
    // After an anchor, boundary or lookaround, a following *, +, ? or brace quantifier is an
    // error, not a literal.
    if (quantifiable) {
      parse_quantifier();
    } else if (!at_end() && (cur() == '*' || cur() == '+' || cur() == '?' || brace_quantifier_at(pos_))) {
      fail("nothing to repeat");
    }
  }

  // "{n}", "{n,}" or "{n,m}" at `at`; when `bounds` is given, fills it and the end position.
  bool brace_quantifier_at(size_t at, std::pair<uint64_t, std::optional<uint64_t>>* bounds = nullptr,
                           size_t* end = nullptr) const {
    if (at >= p_.size() || p_[at] != '{') return false;
    size_t i = at + 1;
    auto read_number = [&](uint64_t& value) {
      const size_t start = i;
      value = 0;
      while (i < p_.size() && is_ascii_digit(p_[i])) {
        // Past 10,000,000 the value stops growing, so a long digit run cannot overflow uint64_t;
        // the text must still close with '}' or nothing is filled.
        value = value > 10'000'000 ? value : value * 10 + (p_[i] - '0');
        ++i;
      }
      return i > start;
    };
    uint64_t low = 0;
    if (!read_number(low)) return false;
    uint64_t high = low;
    bool bounded = true;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      // "{n,}" leaves bounded false, so the upper bound becomes none.
      bounded = read_number(high);
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    if (bounds) {
      bounds->first = low;
      bounds->second = bounded ? std::optional<uint64_t>(high) : std::nullopt;
    }
    if (end) *end = i + 1;
    return true;
  }

  void parse_quantifier() {
    if (at_end()) return;
    const char32_t c = cur();
    if (c == '*' || c == '+' || c == '?') {
      out_ += static_cast<char>(c);
      ++pos_;
    } else {
      std::pair<uint64_t, std::optional<uint64_t>> bounds;
      size_t end = 0;
      if (!brace_quantifier_at(pos_, &bounds, &end)) return;
      // {3,2} fails here; {2}, {2,3} and {2,} pass.
      if (bounds.second && *bounds.second < bounds.first) {
        fail("numbers out of order in {} quantifier");
        return;
      }
      // The lower bound is always present, so {2} is emitted as {2,2} and {2,} as {2,}.
      out_.append("{").append(std::to_string(bounds.first)).append(",");
      if (bounds.second) out_ += std::to_string(*bounds.second);
      out_ += "}";
      pos_ = end;
    }
    // A trailing '?' makes the quantifier lazy, with the same meaning in both syntaxes.
    if (!at_end() && cur() == '?') {
      out_ += '?';
      ++pos_;
    }
    // Stacked repeats such as a*+ or a{2}{3} are refused here rather than passed on, because
    // Oniguruma would give them a meaning of its own.
    if (!at_end() && (cur() == '*' || cur() == '+' || cur() == '?' || brace_quantifier_at(pos_))) {
      fail("nothing to repeat");
    }
  }

  // Returns whether the group may carry a quantifier.
  bool parse_group(unsigned depth) {
    ++pos_;  // '('
    bool quantifiable = true;
    if (!at_end() && cur() == '?') {
      if (peek_is(1, ':')) {
        out_ += "(?:";
        pos_ += 2;
      } else if (peek_is(1, '=') || peek_is(1, '!')) {
        out_ += peek_is(1, '=') ? "(?=" : "(?!";
        pos_ += 2;
        quantifiable = false;
      } else if (peek_is(1, '<') && (peek_is(2, '=') || peek_is(2, '!'))) {
        out_ += peek_is(2, '=') ? "(?<=" : "(?<!";
        pos_ += 3;
        quantifiable = false;
      } else if (peek_is(1, '<')) {
        pos_ += 2;
        const std::string name = read_group_name();
        if (!error_.empty()) return false;
        out_ += "(?<" + name + ">";
      } else {
        fail("invalid group");
        return false;
      }
    } else {
      out_ += '(';
    }
    // The group's body is parsed one level deeper, and its ')' must come next, or the pattern
    // ended inside the group.
    parse_disjunction(depth + 1);
    if (!error_.empty()) return false;
    if (at_end() || cur() != ')') {
      fail("missing ')'");
      return false;
    }
    out_ += ')';
    ++pos_;
    return quantifiable;
  }

  // A group name up to '>' (consumed): an ASCII identifier.
  std::string read_group_name() {
    std::string name;
    while (!at_end() && cur() != '>') {
      const char32_t c = cur();
      // The first character must be a letter or '_', and later ones may also be digits: "a1"
      // passes, "1a" fails at its first character.
      const bool valid = is_ascii_alpha(c) || c == '_' || (!name.empty() && is_ascii_digit(c));
      if (!valid) {
        fail("invalid group name");
        return {};
      }
      name.push_back(static_cast<char>(c));
      ++pos_;
    }
    // An empty name, as in "(?<>", and a name that runs to the end without '>' are both refused.
    if (at_end() || name.empty()) {
      fail("invalid group name");
      return {};
    }
    ++pos_;  // '>'
    return name;
  }

  // Reads \x, \u and \c escapes (the character after the backslash is current).
  std::optional<char32_t> read_character_escape() {
    // Any other character gives none with no error, so callers go on to treat it as an identity
    // escape; none with error_ set means the escape was malformed.
    const char32_t c = cur();
    switch (c) {
      case 'f': ++pos_; return U'\f';
      case 'n': ++pos_; return U'\n';
      case 'r': ++pos_; return U'\r';
      case 't': ++pos_; return U'\t';
      case 'v': ++pos_; return U'\v';
      case '0':
        // A \0 alone is NUL; a \0 followed by a digit, such as \01, is refused.
        if (pos_ + 1 < p_.size() && is_ascii_digit(p_[pos_ + 1])) {
          fail("octal escapes are not supported");
          return std::nullopt;
        }
        ++pos_;
        return U'\0';
      case 'c':
        if (pos_ + 1 < p_.size() && is_ascii_alpha(p_[pos_ + 1])) {
          const char32_t letter = p_[pos_ + 1];
          pos_ += 2;
          // The letter's code modulo 32 is the control character. For \cJ, 'J' is 74 and 74 % 32 =
          // 10, a line feed; \cj gives 106 % 32 = 10 as well.
          return letter % 32;
        }
        fail("invalid control escape");
        return std::nullopt;
      case 'x': {
        // Exactly two hex digits are required: \x41 gives 0x41, while \x4 at the end and \xg1 are
        // errors.
        if (pos_ + 2 < p_.size() && hex_digit(p_[pos_ + 1]) >= 0 && hex_digit(p_[pos_ + 2]) >= 0) {
          const auto value = static_cast<char32_t>(hex_digit(p_[pos_ + 1]) * 16 + hex_digit(p_[pos_ + 2]));
          pos_ += 3;
          return value;
        }
        fail("invalid \\x escape");
        return std::nullopt;
      }
      case 'u':
        return read_unicode_escape();
      default:
        return std::nullopt;
    }
  }

  // Reads four hex digits at `at`, or gives none if fewer remain or one is not hex. It leaves pos_
  // alone, so the caller can probe for the second half of a surrogate pair.
  std::optional<char32_t> read_hex4(size_t at) const {
    if (at + 4 > p_.size()) return std::nullopt;
    char32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const int digit = hex_digit(p_[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  }

  std::optional<char32_t> read_unicode_escape() {
    // current is 'u'
    if (peek_is(1, '{')) {
      size_t i = pos_ + 2;
      char32_t value = 0;
      const size_t start = i;
      // The loop stops once the value passes 0x10FFFF, so a long digit run cannot overflow; the
      // check after the loop then refuses it.
      while (i < p_.size() && hex_digit(p_[i]) >= 0 && value <= 0x10FFFF) {
        value = value * 16 + static_cast<char32_t>(hex_digit(p_[i]));
        ++i;
      }
      if (i == start || i >= p_.size() || p_[i] != '}' || value > 0x10FFFF) {
        fail("invalid \\u{} escape");
        return std::nullopt;
      }
      pos_ = i + 1;
      // A surrogate code point is refused even when written in braces, since it has no UTF-8
      // encoding.
      if (is_high_surrogate(value) || is_low_surrogate(value)) {
        fail("lone surrogate in pattern");
        return std::nullopt;
      }
      return value;
    }
    const auto unit = read_hex4(pos_ + 1);
    if (!unit) {
      fail("invalid \\u escape");
      return std::nullopt;
    }
    pos_ += 5;
    if (is_high_surrogate(*unit)) {
      if (pos_ + 1 < p_.size() && p_[pos_] == '\\' && p_[pos_ + 1] == 'u') {
        const auto low = read_hex4(pos_ + 2);
        if (low && is_low_surrogate(*low)) {
          pos_ += 6;
          return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
      }
      fail("lone surrogate in pattern");
      return std::nullopt;
    }
    if (is_low_surrogate(*unit)) {
      fail("lone surrogate in pattern");
      return std::nullopt;
    }
    return *unit;
  }

  // Accepts \p{Name} or \p{Key=Value} built only from ASCII letters, digits, '_' and '='. Whether
  // the name exists is left to Oniguruma when it compiles.
  std::optional<std::string> read_property(bool negated) {
    // current is 'p' or 'P'
    if (!peek_is(1, '{')) {
      fail("invalid property escape");
      return std::nullopt;
    }
    size_t i = pos_ + 2;
    std::string name;
    while (i < p_.size() && p_[i] != '}') {
      const char32_t c = p_[i];
      if (!is_ascii_alnum(c) && c != '_' && c != '=') {
        fail("invalid property name");
        return std::nullopt;
      }
      name.push_back(static_cast<char>(c));
      ++i;
    }
    if (i >= p_.size() || name.empty()) {
      fail("invalid property escape");
      return std::nullopt;
    }
    pos_ = i + 1;
    // For the six accepted keys, in long and short forms, the key is dropped and the value kept,
    // so \p{Script=Greek} becomes \p{Greek}.
    if (const size_t equals = name.find('='); equals != std::string::npos) {
      const std::string key = name.substr(0, equals);
      if (key != "General_Category" && key != "gc" && key != "Script" && key != "sc" &&
          key != "Script_Extensions" && key != "scx") {
        fail("unsupported property '" + key + "'");
        return std::nullopt;
      }
      name = name.substr(equals + 1);
    }
    return std::string(negated ? "\\P{" : "\\p{") + name + "}";
  }

  bool is_syntax_character(char32_t c) const {
    return std::u32string_view(U"^$\\.*+?()[]{}|/-").find(c) != std::u32string_view::npos;
  }

  // An escape outside a class; the character after the backslash is current.
  void parse_atom_escape() {
    if (at_end()) {
      fail("\\ at end of pattern");
      return;
    }
    const char32_t c = cur();
    switch (c) {
      // Outside a class each set gets its own brackets; parse_class_atom gives the bare ranges
      // instead for use inside a class.
      case 'd': out_.append("[").append(kDigitSet).append("]"); ++pos_; return;
      case 'D': out_.append("[^").append(kDigitSet).append("]"); ++pos_; return;
      case 'w': out_.append("[").append(kWordSet).append("]"); ++pos_; return;
      case 'W': out_.append("[^").append(kWordSet).append("]"); ++pos_; return;
      case 's': out_ += "[" + std::string(kSpaceSet) + "]"; ++pos_; return;
      case 'S': out_ += "[^" + std::string(kSpaceSet) + "]"; ++pos_; return;
      case 'p':
      case 'P': {
        const auto property = read_property(c == 'P');
        if (property) out_ += *property;
        return;
      }
      case 'k': {
        // \k is taken as a named back-reference only when the pattern defines at least one group
        // name; otherwise it is refused.
        if (!peek_is(1, '<') || group_names_.empty()) {
          fail("invalid \\k escape");
          return;
        }
        pos_ += 2;
        const std::string name = read_group_name();
        if (!error_.empty()) return;
        if (!group_names_.contains(name)) {
          fail("reference to an undefined group name '" + name + "'");
          return;
        }
        // All names were collected before parsing, so a reference may come before the group it
        // names.
        out_ += "\\k<" + name + ">";
        return;
      }
      default:
        break;
    }
    // Reads every following digit, capping the value once it passes 1,000,000. The number must not
    // exceed the group count, so \2 with one group fails; it is written as \k<n>.
    if (c >= '1' && c <= '9') {
      uint64_t number = 0;
      while (!at_end() && is_ascii_digit(cur())) {
        number = number > 1'000'000 ? number : number * 10 + (cur() - '0');
        ++pos_;
      }
      if (number > group_count_) {
        fail("reference to a nonexistent group");
        return;
      }
      out_ += "\\k<" + std::to_string(number) + ">";
      return;
    }
    // A recognized character escape is emitted as a literal code point.
    if (const auto escaped = read_character_escape()) {
      out_ += literal(*escaped);
      return;
    }
    if (!error_.empty()) return;
    // An unknown letter escape such as \q is refused, while a punctuation escape such as \/ stands
    // for itself.
    if (is_ascii_alnum(c)) {
      fail(std::string("invalid escape \\") + static_cast<char>(c));
      return;
    }
    // Identity escape of any other character.
    out_ += literal(c);
    ++pos_;
  }

  // Inside a class \b is a backspace, not a word boundary, and \- is a literal dash. \k and \1
  // reach the letter-and-digit rule below and are refused.
  std::optional<ClassAtom> parse_class_atom() {
    const char32_t c = cur();
    if (c != '\\') {
      ++pos_;
      return ClassAtom{c, {}};
    }
    ++pos_;
    if (at_end()) {
      fail("\\ at end of pattern");
      return std::nullopt;
    }
    const char32_t e = cur();
    switch (e) {
      // Unnegated sets are bare ranges that merge into the class body; negated ones nest as their
      // own [^...] class.
      case 'd': ++pos_; return ClassAtom{std::nullopt, std::string(kDigitSet)};
      case 'D': ++pos_; return ClassAtom{std::nullopt, "[^" + std::string(kDigitSet) + "]"};
      case 'w': ++pos_; return ClassAtom{std::nullopt, std::string(kWordSet)};
      case 'W': ++pos_; return ClassAtom{std::nullopt, "[^" + std::string(kWordSet) + "]"};
      case 's': ++pos_; return ClassAtom{std::nullopt, std::string(kSpaceSet)};
      case 'S': ++pos_; return ClassAtom{std::nullopt, "[^" + std::string(kSpaceSet) + "]"};
      case 'b': ++pos_; return ClassAtom{U'\b', {}};
      case '-': ++pos_; return ClassAtom{U'-', {}};
      case 'p':
      case 'P': {
        const auto property = read_property(e == 'P');
        if (!property) return std::nullopt;
        return ClassAtom{std::nullopt, *property};
      }
      default:
        break;
    }
    if (const auto escaped = read_character_escape()) return ClassAtom{*escaped, {}};
    if (!error_.empty()) return std::nullopt;
    if (is_ascii_alnum(e)) {
      fail(std::string("invalid escape \\") + static_cast<char>(e) + " in character class");
      return std::nullopt;
    }
    ++pos_;
    return ClassAtom{e, {}};
  }

  void parse_class() {
    ++pos_;  // '['
    bool negated = false;
    if (!at_end() && cur() == '^') {
      negated = true;
      ++pos_;
    }
    std::string body;
    while (true) {
      if (at_end()) {
        fail("missing ']'");
        return;
      }
      if (cur() == ']') {
        ++pos_;
        break;
      }
      auto first = parse_class_atom();
      if (!first) return;
      // A '-' forms a range only when something other than ']' follows it: [a-] keeps the dash
      // literal, while [a-z] is a range.
      const bool range = !at_end() && cur() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']';
      if (range) {
        ++pos_;  // '-'
        auto last = parse_class_atom();
        if (!last) return;
        if (first->code_point && last->code_point) {
          // [z-a] fails; a one-point range such as [a-a] passes.
          if (*last->code_point < *first->code_point) {
            fail("range out of order in character class");
            return;
          }
          // Both ends go through literal(), so a bound such as '-' or ']' cannot change the
          // class's syntax.
          body += literal(*first->code_point) + "-" + literal(*last->code_point);
          continue;
        }
        // A set on either side makes the '-' a literal.
        body += first->code_point ? literal(*first->code_point) : first->set;
        body += literal(U'-');
        body += last->code_point ? literal(*last->code_point) : last->set;
        continue;
      }
      body += first->code_point ? literal(*first->code_point) : first->set;
    }
    // Tested on the emitted body, so an ECMA [] becomes (?!), which fails at every position, and
    // [^] becomes the full code point range, line terminators included.
    if (body.empty()) {
      // [] matches nothing, [^] any character.
      out_ += negated ? "[\\x{0}-\\x{10ffff}]" : "(?!)";
      return;
    }
    out_ += negated ? "[^" : "[";
    out_ += body;
    out_ += "]";
  }

  std::u32string p_;
  size_t pos_ = 0;
  std::string out_;
  std::string error_;
  // Filled by count_groups before parsing and consulted for numbered and named back-references.
  uint64_t group_count_ = 0;
  std::set<std::string> group_names_;
};

// Oniguruma's global set-up runs once per process; onig_new calls in compile are serialized by
// g_onig_compile_mutex.
std::once_flag g_onig_initialized;
std::mutex g_onig_compile_mutex;

void initialize_oniguruma() {
  std::call_once(g_onig_initialized, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// With error info, Oniguruma can fill in the part it complains about; a length that is not
// positive gives an empty message.
std::string oniguruma_message(int code, OnigErrorInfo* info) {
  std::array<OnigUChar, ONIG_MAX_ERROR_MESSAGE_LEN + 1> buffer{};
  const int length = info ? onig_error_code_to_str(buffer.data(), code, info) : onig_error_code_to_str(buffer.data(), code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), length > 0 ? static_cast<size_t>(length) : 0);
}

struct MatchParamDeleter {
  void operator()(OnigMatchParam* param) const noexcept { onig_free_match_param(param); }
};

}  // namespace

// Each code point becomes one position, so error offsets count code points, not bytes. Invalid
// UTF-8 fails before any parsing.
std::expected<std::string, std::string> translate_ecma_pattern(std::string_view pattern) {
  std::u32string code_points;
  code_points.reserve(pattern.size());
  size_t pos = 0;
  while (pos < pattern.size()) {
    const auto c = decode_utf8(pattern, pos);
    if (!c) return std::unexpected("pattern is not valid UTF-8");
    code_points.push_back(*c);
  }
  return PatternTranslator(std::move(code_points)).run();
}

void EcmaRegex::Deleter::operator()(re_pattern_buffer* regex) const noexcept { onig_free(regex); }

std::expected<EcmaRegex, std::string> EcmaRegex::compile(std::string_view pattern) {
  // The limit applies to the ECMA source in bytes and is checked before translation, which can
  // lengthen the text, since every non-alphanumeric character becomes \x{...}.
  if (pattern.size() > kRegexMaxPatternBytes) {
    return std::unexpected("regular expression " + quoted_excerpt(pattern) + " is longer than " +
                           std::to_string(kRegexMaxPatternBytes) + " bytes");
  }
  auto translated = translate_ecma_pattern(pattern);
  if (!translated) {
    return std::unexpected("invalid regular expression " + quoted_excerpt(pattern) + ": " +
                           text::excerpt(translated.error(), kQuotedTextLimit));
  }
  // Oniguruma is set up only once a pattern has translated, and always before the first onig_new.
  initialize_oniguruma();
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(translated->data());
  int code = 0;
  std::string message;
  {
    std::lock_guard lock(g_onig_compile_mutex);
    // ONIG_OPTION_CAPTURE_GROUP keeps plain (...) groups capturing beside named ones, so ECMA's
    // numbering holds; ONIG_OPTION_WORD_IS_ASCII confines \b and \B to ASCII word characters.
    code = onig_new(&regex, begin, begin + translated->size(), ONIG_OPTION_CAPTURE_GROUP | ONIG_OPTION_WORD_IS_ASCII,
                    ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
    // The message may quote the pattern, which must still be alive.
    if (code != ONIG_NORMAL) message = oniguruma_message(code, &info);
  }
  if (code != ONIG_NORMAL) {
    // Whatever onig_new left allocated on failure is freed before the error is returned.
    if (regex != nullptr) onig_free(regex);
    // Oniguruma's message may quote a part of the pattern as long as the pattern itself.
    return std::unexpected("invalid regular expression " + quoted_excerpt(pattern) + ": " +
                           text::excerpt(message, kQuotedTextLimit));
  }
  // The ECMA source is kept so that errors from search can quote it.
  return EcmaRegex(std::string(pattern), regex);
}

std::expected<bool, std::string> EcmaRegex::search(std::string_view subject) const {
  // Each call builds its own match parameters carrying the stack and retry limits, so no parameter
  // object is shared between searches.
  std::unique_ptr<OnigMatchParam, MatchParamDeleter> param(onig_new_match_param());
  if (!param) return std::unexpected("out of memory for a regular expression search");
  onig_set_match_stack_limit_size_of_match_param(param.get(), kRegexMatchStackLimit);
  onig_set_retry_limit_in_match_of_match_param(param.get(), kRegexRetryLimitInMatch);
  onig_set_retry_limit_in_search_of_match_param(param.get(), kRegexRetryLimitInSearch);
  const auto* begin = reinterpret_cast<const OnigUChar*>(subject.data());
  const auto* end = begin + subject.size();
  const int result = onig_search_with_param(regex_.get(), begin, end, begin, end, nullptr, ONIG_OPTION_NONE, param.get());
  // A non-negative result is a match offset; the whole subject is searched from every position,
  // and only whether a match exists is returned.
  if (result >= 0) return true;
  if (result == ONIG_MISMATCH) return false;
  // Exceeding the stack or either retry limit is reported separately, naming the pattern, so a
  // runaway search becomes an error rather than a mismatch.
  if (result == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || result == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER ||
      result == ONIGERR_MATCH_STACK_LIMIT_OVER) {
    return std::unexpected("regular expression " + quoted_excerpt(source_) + " exceeded its backtracking limit (" +
                           oniguruma_message(result, nullptr) + ")");
  }
  return std::unexpected("regular expression " + quoted_excerpt(source_) + " failed: " +
                         oniguruma_message(result, nullptr));
}

}  // namespace korvane::json_schema
