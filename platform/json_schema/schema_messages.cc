/*
 * Formats values for validator messages. A string is quoted whole up to kQuotedTextLimit bytes; a
 * longer one is quoted as a shortened start followed by its full byte count. Arrays and objects
 * are named only by their kind and size.
 */
#include "platform/json_schema/schema_messages.h"

#include "platform/text/utf8.h"

namespace korvane::json_schema {

std::string quoted_excerpt(std::string_view text) {
  // The limit is counted in bytes, not characters: a 60-byte text is quoted whole, while a 61-byte
  // one is cut.
  if (text.size() <= kQuotedTextLimit) return "\"" + std::string(text) + "\"";
  return "\"" + text::shortened(text, kQuotedTextLimit) + "\" (" + std::to_string(text.size()) + " bytes)";
}

std::string value_excerpt(const nlohmann::json& value) {
  if (value.is_string()) return quoted_excerpt(value.get_ref<const std::string&>());
  if (value.is_array()) return "an array of " + std::to_string(value.size()) + (value.size() == 1 ? " item" : " items");
  if (value.is_object()) {
    return "an object of " + std::to_string(value.size()) + (value.size() == 1 ? " member" : " members");
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvane::json_schema
