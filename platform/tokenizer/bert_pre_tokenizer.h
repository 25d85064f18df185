// The BERT pre-tokenizer: splits normalized text into words at white space (dropped) and at
// punctuation (every punctuation character becomes a word of its own).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvane::tokenizer {

// A word as a byte range of the UTF-8 text it was cut from.
struct WordSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Appends the UTF-8 form of `text` to `utf8` and the spans of its words to `words`. With `split`
// false the whole text is one word (none when it is empty): the file has no pre-tokenizer.
void split_bert_words(std::u32string_view text, bool split, std::string& utf8, std::vector<WordSpan>& words);

}  // namespace korvane::tokenizer
