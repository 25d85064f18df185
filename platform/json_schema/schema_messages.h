// How the validator's messages quote what a schema or an instance holds: never more than a
// short start of a value, with its length when it was cut, so a schema of megabytes cannot
// make a message of megabytes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::json_schema {

// The longest start of a text that a message quotes.
inline constexpr size_t kQuotedTextLimit = 60;

// "\"abc\"", or "\"abc...\" (2589108 bytes)" for a text longer than kQuotedTextLimit.
std::string quoted_excerpt(std::string_view text);

// A value as a message names it: a scalar in JSON (a string as quoted_excerpt quotes it),
// an array or an object by its kind and size ("an array of 3 items").
std::string value_excerpt(const nlohmann::json& value);

}  // namespace korvane::json_schema
