/*
 * Wraps nlohmann::json lookups and type checks in std::expected results whose error strings name
 * the member by its dotted path. Each get_* function looks the member up with member(), then
 * passes it to the matching as_* check under its full path, so a message reads like
 * "model"."unk_token" must be a string, not null.
 */
#include "platform/tokenizer/json_fields.h"

#include <limits>

namespace korvane::tokenizer::json_fields {
namespace {

// Names the JSON type for messages. Signed and unsigned integers both read as "an integer", and
// any type not listed reads as a binary value.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number with a fraction";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a binary value";
  }
}

std::string wrong_type(std::string_view what, std::string_view expected, const json& value) {
  return std::string(what) + " must be " + std::string(expected) + ", not " + describe(value);
}

}  // namespace

std::string path(std::string_view where, std::string_view key) {
  // At the top level the key is only quoted: path("", "model") gives "model" in quotes, while
  // path("model", "vocab") gives "model"."vocab".
  if (where.empty()) return std::string("\"").append(key).append("\"");
  return std::string(where) + ".\"" + std::string(key) + "\"";
}

std::expected<const json*, std::string> member(const json& object, std::string_view where, std::string_view key) {
  const auto it = object.find(key);
  // A member that is present with a null value is returned here; only optional_member treats null
  // as absent.
  if (it == object.end()) return std::unexpected(path(where, key) + " is missing");
  return &*it;
}

const json* optional_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<bool, std::string> as_bool(const json& value, std::string_view what) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(what, "a boolean", value));
  return value.get<bool>();
}

std::expected<std::string, std::string> as_string(const json& value, std::string_view what) {
  if (!value.is_string()) return std::unexpected(wrong_type(what, "a string", value));
  return value.get<std::string>();
}

std::expected<uint64_t, std::string> as_unsigned(const json& value, std::string_view what) {
  // Only values the JSON library stores as unsigned pass. A negative integer fails, and so does a
  // number written with a fraction such as 3.0.
  if (!value.is_number_unsigned()) return std::unexpected(wrong_type(what, "a non-negative integer", value));
  return value.get<uint64_t>();
}

std::expected<int32_t, std::string> as_id(const json& value, std::string_view what) {
  auto n = as_unsigned(value, what);
  if (!n) return std::unexpected(n.error());
  // Ids must fit int32_t: 2147483647 is accepted, while 2147483648 fails with the value in the
  // message.
  if (*n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(std::string(what) + " is too large for a token id: " + std::to_string(*n));
  }
  return static_cast<int32_t>(*n);
}

std::expected<void, std::string> expect_object(const json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(wrong_type(what, "an object", value));
  return {};
}

std::expected<bool, std::string> get_bool(const json& object, std::string_view where, std::string_view key) {
  auto value = member(object, where, key);
  if (!value) return std::unexpected(value.error());
  return as_bool(**value, path(where, key));
}

std::expected<std::string, std::string> get_string(const json& object, std::string_view where, std::string_view key) {
  auto value = member(object, where, key);
  if (!value) return std::unexpected(value.error());
  return as_string(**value, path(where, key));
}

std::expected<uint64_t, std::string> get_unsigned(const json& object, std::string_view where, std::string_view key) {
  auto value = member(object, where, key);
  if (!value) return std::unexpected(value.error());
  return as_unsigned(**value, path(where, key));
}

std::expected<int32_t, std::string> get_id(const json& object, std::string_view where, std::string_view key) {
  auto value = member(object, where, key);
  if (!value) return std::unexpected(value.error());
  return as_id(**value, path(where, key));
}

std::expected<bool, std::string> get_bool_or(const json& object, std::string_view where, std::string_view key,
                                             bool fallback) {
  // Only a missing key gives the fallback. A present null goes on to as_bool and fails as not a
  // boolean, unlike with optional_member.
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  return as_bool(*it, path(where, key));
}

}  // namespace korvane::tokenizer::json_fields
