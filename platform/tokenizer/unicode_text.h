// Unicode helpers of the tokenizer: lossy UTF-8 decoding and the character classes and mappings
// the BERT normalizer and pre-tokenizer are defined by.
#pragma once

#include <string>
#include <string_view>

namespace korvane::tokenizer::unicode {

// Decodes UTF-8 into code points. Invalid input never fails: every maximal ill-formed subsequence
// (a stray continuation byte, a truncated sequence, an overlong form, an encoded surrogate, a value
// above U+10FFFF) becomes one U+FFFD, as the Unicode standard recommends.
std::u32string decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (a scalar value).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view chars);

// The Unicode White_Space property (tab, line feed, vertical tab, form feed, carriage return,
// space, next line, no-break space and the other space separators).
bool is_whitespace(char32_t c);

// A control character of the normalizer's clean-up: general category Cc, Cf or Co (unassigned
// code points are kept), except tab, line feed and carriage return, which count as white space.
bool is_control(char32_t c);

// ASCII punctuation (which includes the symbols $+<=>^`|~) or general category P*.
bool is_punctuation(char32_t c);

// A CJK ideograph of the blocks the BERT normalizer surrounds with spaces.
bool is_chinese(char32_t c);

// General category Mn.
bool is_nonspacing_mark(char32_t c);

// A "word" character for the single-word rule of added tokens: letters, marks, decimal digits,
// letter numbers, connector punctuation and the two join controls.
bool is_word_char(char32_t c);

// Appends the lowercase form of `c`: the full, context-free lowercase mapping (one code point
// lowercases to two: U+0130 becomes "i" followed by U+0307). This is not case folding: "ß" stays.
void append_lowercase(std::u32string& out, char32_t c);

// Replaces `chars` by its canonical decomposition (NFD): every character fully decomposed, then
// combining marks put in canonical order. Only characters of the tokenizer's own decomposition
// table are decomposed (see unicode_tables.h); later additions to Unicode stay whole.
void to_nfd(std::u32string& chars);

}  // namespace korvane::tokenizer::unicode
