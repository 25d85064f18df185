// JSON Pointers (RFC 6901) as the validator uses them: to name places in a schema or an
// instance, and to follow the fragment of a "$ref" into the schema document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::json_schema {

// "~" becomes "~0" and "/" becomes "~1".
std::string escape_pointer_token(std::string_view token);

// Appends "/" and the escaped token to a pointer.
std::string append_pointer(std::string_view pointer, std::string_view token);

// Splits "" or "/a/b~1c" into its unescaped tokens; nothing when the text does not start
// with "/" (and is not empty) or holds a "~" not followed by "0" or "1".
std::optional<std::vector<std::string>> split_pointer(std::string_view pointer);

// Decodes %XX escapes (as found in URI fragments); nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The value the tokens name below `root`, or nullptr. Array indexes are decimal without
// leading zeros.
const nlohmann::json* find_by_pointer(const nlohmann::json& root, const std::vector<std::string>& tokens);

}  // namespace korvane::json_schema
