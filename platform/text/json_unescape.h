// The text a JSON document holds, for the readers that want words rather than JSON:
// the document's own text with the escapes of each of its strings replaced by the
// characters they stand for (`\n` a line feed, `\u00fc` a "ü", `\ud83d\ude00` one emoji).
// Nothing else changes: keys, punctuation, numbers and white space stay as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::text {

// The decoded text when `json` is one valid JSON value (RFC 8259, nested at most
// kJsonMaxDepth deep, as SQLite's json_valid() judges it) holding at least one escape;
// nothing otherwise, so that the caller keeps `json` itself. An escape of a lone
// surrogate, and of U+0000, decodes to U+FFFD: the text stays valid UTF-8 without NUL.
// The bytes outside escapes are copied as they are (the caller passes valid UTF-8).
std::optional<std::string> json_unescaped(std::string_view json);

// `json_unescaped(json)` when it gives a text, else `json` itself; `storage` holds the
// decoded text the view points into.
std::string_view json_text_of(std::string_view json, std::optional<std::string>& storage);

inline constexpr unsigned kJsonMaxDepth = 1000;

}  // namespace korvane::text
