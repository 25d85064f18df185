/*
 * Applies the enabled BERT normalization steps to UTF-32 text in place, in a fixed order: clean-up
 * and CJK spacing in one pass, then accent stripping, then lowercasing. Each step is skipped when
 * its option is off.
 */
#include "platform/tokenizer/bert_normalizer.h"

#include <algorithm>

#include "platform/tokenizer/unicode_text.h"

namespace korvane::tokenizer {
namespace {

void clean_and_space(const BertNormalizerOptions& options, std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (options.clean_text) {
      // Clean-up comes before the CJK check, so a dropped character is never spaced. Each
      // white-space character becomes one plain space, so a tab followed by a newline becomes two
      // spaces.
      if (c == 0 || c == 0xFFFD || unicode::is_control(c)) continue;
      if (unicode::is_whitespace(c)) c = U' ';
    }
    if (options.handle_chinese_chars && unicode::is_chinese(c)) {
      out.push_back(U' ');
      out.push_back(c);
      out.push_back(U' ');
    } else {
      out.push_back(c);
    }
  }
  text = std::move(out);
}

void strip_accents(std::u32string& text) {
  unicode::to_nfd(text);
  std::erase_if(text, [](char32_t c) { return unicode::is_nonspacing_mark(c); });
}

void lowercase(std::u32string& text) {
  // Pure ASCII text takes a fast path in place: adding 32 maps 'A'..'Z' onto 'a'..'z' and leaves
  // every other character alone.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
  if (ascii) {
    for (char32_t& c : text) {
      if (c >= U'A' && c <= U'Z') c += 32;
    }
    return;
  }
  std::u32string out;
  out.reserve(text.size());
  // Other text is rebuilt by appending each character's mapping to a fresh string rather than
  // overwriting in place.
  for (char32_t c : text) unicode::append_lowercase(out, c);
  text = std::move(out);
}

}  // namespace

void normalize_bert(const BertNormalizerOptions& options, std::u32string& text) {
  if (options.clean_text || options.handle_chinese_chars) clean_and_space(options, text);
  if (options.strip_accents) strip_accents(text);
  if (options.lowercase) lowercase(text);
}

}  // namespace korvane::tokenizer
