/*
 * Converts UTF-32 text to UTF-8 and records word byte spans against the caller's buffer. Offsets
 * start where the buffer already ended.
 */
#include "platform/tokenizer/bert_pre_tokenizer.h"

#include "platform/tokenizer/unicode_text.h"

namespace korvane::tokenizer {

void split_bert_words(std::u32string_view text, bool split, std::string& utf8, std::vector<WordSpan>& words) {
  if (!split) {
    const std::size_t start = utf8.size();
    for (char32_t c : text) unicode::append_utf8(utf8, c);
    if (utf8.size() > start) words.push_back({start, utf8.size() - start});
    return;
  }
  std::size_t word_start = utf8.size();
  // Records the bytes written since word_start, if there are any, then starts the next word at the
  // end, so runs of separators add no empty words.
  auto close_word = [&] {
    if (utf8.size() > word_start) words.push_back({word_start, utf8.size() - word_start});
    word_start = utf8.size();
  };
  for (char32_t c : text) {
    if (unicode::is_whitespace(c)) {
      close_word();
    } else if (unicode::is_punctuation(c)) {
      close_word();
      unicode::append_utf8(utf8, c);
      close_word();
    } else {
      unicode::append_utf8(utf8, c);
    }
  }
  close_word();
}

}  // namespace korvane::tokenizer
