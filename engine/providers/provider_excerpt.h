// What a provider failure quotes of the child's output: short, escaped excerpts that stay
// readable (and valid UTF-8) whatever the child sent, binary bytes and huge lines included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane {

// The most of a line or value a message quotes.
inline constexpr size_t kExcerptBytes = 80;

// The start of `bytes` in quoted, escaped form ("\x{ff}" for a byte that is not UTF-8),
// followed by " (N bytes in all)" when it was cut.
std::string line_excerpt(std::string_view bytes, size_t limit = kExcerptBytes);

// A JSON value as compact JSON text, cut like a line: "1.5", "\"req-9\"", "{\"a\":...".
std::string json_excerpt(const nlohmann::json& value, size_t limit = kExcerptBytes);

// How `object` holds `key`: "has \"key\" <value>", or "has no \"key\"".
std::string member_excerpt(const nlohmann::json& object, std::string_view key);

// Up to five of `texts`, quoted and escaped, then ", ..." when there are more:
// "\"a\", \"b\", ...".
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace korvane
