// Typed access to the members of a parsed tokenizer file, failing with a message that names the
// member instead of throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::tokenizer::json_fields {

using nlohmann::json;

// "where" is the dotted path of the object (such as "model"), used in messages.
std::string path(std::string_view where, std::string_view key);

// The member, or an error when it is absent. `optional_member` gives nullptr when it is absent
// or null.
std::expected<const json*, std::string> member(const json& object, std::string_view where, std::string_view key);
const json* optional_member(const json& object, std::string_view key);

std::expected<bool, std::string> as_bool(const json& value, std::string_view what);
std::expected<std::string, std::string> as_string(const json& value, std::string_view what);
std::expected<uint64_t, std::string> as_unsigned(const json& value, std::string_view what);
// A non-negative integer that fits a token id (at most 2^31 - 1).
std::expected<int32_t, std::string> as_id(const json& value, std::string_view what);
std::expected<void, std::string> expect_object(const json& value, std::string_view what);

std::expected<bool, std::string> get_bool(const json& object, std::string_view where, std::string_view key);
std::expected<std::string, std::string> get_string(const json& object, std::string_view where, std::string_view key);
std::expected<uint64_t, std::string> get_unsigned(const json& object, std::string_view where, std::string_view key);
std::expected<int32_t, std::string> get_id(const json& object, std::string_view where, std::string_view key);
// A boolean member that may be absent; `fallback` then.
std::expected<bool, std::string> get_bool_or(const json& object, std::string_view where, std::string_view key,
                                             bool fallback);

}  // namespace korvane::tokenizer::json_fields
