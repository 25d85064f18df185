// The text-query compiler: turns the free text of a search into the FTS5 match expression
// every lexical arm runs. Caller text never reaches FTS5 as syntax: the expression is an OR
// of double-quoted phrases. Pure functions, no state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::query {

// The content words of a text: lowercased (full Unicode lowercase mapping, final sigma
// included), split at every character that is not a letter or digit, pieces shorter than
// three UTF-8 bytes and stop words dropped, each word once (spellings that differ only in
// the diacritics of Latin letters are one word, the first one met), in order of first
// occurrence.
// Ill-formed UTF-8 reads as U+FFFD, which separates words.
std::vector<std::string> content_tokens(std::string_view text);

// The content words quoted and joined by " OR "; without any content word, the caller's
// text split at Unicode white space, each piece quoted (inner quotes doubled) and joined by
// " OR ", a piece that FTS5 reads like an earlier one (same letters and digits, whatever the
// case, Latin diacritics or punctuation) left out. Empty only for a text of nothing but white
// space. Never fails.
std::string compile_text_query(std::string_view query);

// The phrases compile_text_query joins, each already quoted, in the same order.
std::vector<std::string> text_query_phrases(std::string_view query);

// Quoted phrases joined by " OR "; empty for no phrase.
std::string join_query_phrases(std::span<const std::string> phrases);

}  // namespace korvane::query
