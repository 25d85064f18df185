// Regular expressions of "pattern", "patternProperties" and the "regex" format: ECMA-262 syntax
// (as JSON Schema prescribes), run by Oniguruma.
//
// The ECMA pattern is first translated into an Oniguruma pattern with the same meaning: "^"
// and "$" anchor at the ends of the whole string, "." excludes only line terminators, \d \w \s
// and \b are ECMA's (ASCII digits and word characters, Unicode white space), \uXXXX and
// surrogate pairs are code points. Constructs ECMA-262 rejects (\Z, \A, possessive "a++",
// unknown escapes of letters, "(?i)" and other group forms) are compile errors, so a schema
// cannot come to depend on an Oniguruma dialect. One difference remains: a back-reference to a
// group that did not take part in the match fails here, where ECMA-262 matches it as empty.
//
// Every search runs with per-search limits (backtracking retries and match-stack depth), so a
// pathological pattern such as ^(a+)+$ on "aaa...ab" ends with an error instead of running for
// ever; the engine keeps its backtracking stack on the heap, so long subjects cannot overflow
// the call stack.
//
// Threads: a compiled EcmaRegex is immutable and may be searched from several threads at once.
// Oniguruma keeps all search state in the call (the match parameter and the optional region,
// both created per search here; no region is used), and its compiled pattern is read only
// during a search. Compilation is serialised by a process-wide mutex, and the library is
// initialised once before the first compilation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct re_pattern_buffer;

namespace korvane::json_schema {

// Limits of one search (one subject against one pattern).
inline constexpr unsigned long kRegexRetryLimitInMatch = 1'000'000;
inline constexpr unsigned long kRegexRetryLimitInSearch = 10'000'000;
inline constexpr unsigned int kRegexMatchStackLimit = 1'000'000;
// Groups nested deeper than this are refused at compile time.
inline constexpr unsigned int kRegexMaxGroupNesting = 200;
// Longer patterns are refused before anything is compiled (compiling one of megabytes takes
// a good part of a second, under the process-wide compile lock).
inline constexpr size_t kRegexMaxPatternBytes = 64 * 1024;

// Translates an ECMA-262 pattern into Oniguruma syntax; the error names what is wrong.
std::expected<std::string, std::string> translate_ecma_pattern(std::string_view pattern);

class EcmaRegex {
 public:
  static std::expected<EcmaRegex, std::string> compile(std::string_view pattern);

  EcmaRegex(EcmaRegex&&) noexcept = default;
  EcmaRegex& operator=(EcmaRegex&&) noexcept = default;

  // Whether the pattern matches anywhere in `subject`, which must be valid UTF-8 (the caller
  // checks). An error when a search limit was reached or Oniguruma failed.
  std::expected<bool, std::string> search(std::string_view subject) const;

  const std::string& source() const { return source_; }

 private:
  struct Deleter {
    void operator()(re_pattern_buffer* regex) const noexcept;
  };
  EcmaRegex(std::string source, re_pattern_buffer* regex) : source_(std::move(source)), regex_(regex) {}

  std::string source_;
  std::unique_ptr<re_pattern_buffer, Deleter> regex_;
};

}  // namespace korvane::json_schema
