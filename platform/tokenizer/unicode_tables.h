// Sorted tables of the tokenizer's character classes (unicode_tables.cc is generated).
#pragma once

#include <span>

namespace korvane::tokenizer::unicode {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// One lowercase mapping: `from` lowercases to `to`, followed by `to2` when that is not 0.
struct LowercaseMapping {
  char32_t from;
  char32_t to;
  char32_t to2;
};

// Control characters of the normalizer's clean-up (general categories Cc, Cf and Co).
std::span<const CodeRange> control_ranges();
// Punctuation of the pre-tokenizer (ASCII punctuation and general category P).
std::span<const CodeRange> punctuation_ranges();
// Non-spacing marks dropped by accent stripping (general category Mn).
std::span<const CodeRange> nonspacing_mark_ranges();
// Characters whose canonical decomposition accent stripping applies.
std::span<const CodeRange> decomposing_ranges();
// Every code point whose lowercase form differs from it, by `from`.
std::span<const LowercaseMapping> lowercase_mappings();

}  // namespace korvane::tokenizer::unicode
