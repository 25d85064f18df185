// Strict UTF-8 reading: no overlong forms, no surrogates, nothing above U+10FFFF. Text that
// fails these rules is reported, never guessed at.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::text {

// Decodes the code point starting at `pos` and moves `pos` past it; nothing when the bytes
// there are not one well-formed UTF-8 sequence (`pos` is then left unchanged).
std::optional<char32_t> decode_utf8(std::string_view text, size_t& pos);

bool is_valid_utf8(std::string_view text);

// Length in code points, or nothing when the text is not valid UTF-8.
std::optional<size_t> count_code_points(std::string_view text);

// The text with every ill-formed byte sequence replaced by U+FFFD, for messages that quote
// outside text.
std::string sanitize_utf8(std::string_view text);

// The length of the longest start of `text` of at most `limit` bytes that does not end
// inside a character (for cutting quoted text short); `limit` itself when no character
// boundary comes before it.
size_t utf8_cut(std::string_view text, size_t limit);
// `text` itself when it fits in `limit` bytes; otherwise its start cut by utf8_cut,
// followed by "...".
std::string shortened(std::string_view text, size_t limit);
// For messages that quote a value someone else stored: `text` itself when it fits in
// `limit` bytes; otherwise its start, "..." and its whole length: "abc... (2589108 bytes)".
std::string excerpt(std::string_view text, size_t limit);

// Appends the UTF-8 form of a code point (the caller passes a scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Empty after removing leading and trailing Unicode white space (the White_Space property);
// text that is not valid UTF-8 is never blank.
bool is_blank(std::string_view text);

// The record-separator character U+001E appears in the text.
inline bool contains_record_separator(std::string_view text) { return text.find('\x1e') != std::string_view::npos; }

}  // namespace korvane::text
