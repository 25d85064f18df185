// The BERT normalizer: text clean-up, spacing of CJK ideographs, accent stripping and lowercasing.
#pragma once

#include <string>

namespace korvane::tokenizer {

struct BertNormalizerOptions {
  bool clean_text = true;            // drop NUL, U+FFFD and control characters; white space to " "
  bool handle_chinese_chars = true;  // put a space before and after every CJK ideograph
  bool strip_accents = true;         // NFD, then drop non-spacing marks
  bool lowercase = true;             // per-character full lowercase mapping
};

// Normalizes `text` in place, in this order: clean-up, CJK spacing, accent stripping, lowercasing.
void normalize_bert(const BertNormalizerOptions& options, std::u32string& text);

}  // namespace korvane::tokenizer
