/*
 * Builds the short quoted fragments that provider failure messages embed, each cut near a byte
 * limit and marked with the full size when cut.
 */
#include "engine/providers/provider_excerpt.h"

#include "embedder-api/embedder_error.h"
#include "platform/text/utf8.h"

namespace korvane {

namespace {

std::string in_all(size_t size) { return " (" + std::to_string(size) + " bytes in all)"; }

}  // namespace

std::string line_excerpt(std::string_view bytes, size_t limit) {
  // utf8_cut keeps the cut on a character boundary. For a 200-byte line the result is "first
  // bytes..." (200 bytes in all), with the dots inside the closing quote.
  const size_t cut = text::utf8_cut(bytes, limit);
  std::string text = quote_escaped(bytes.substr(0, cut));
  if (cut < bytes.size()) {
    text.insert(text.size() - 1, "...");
    text += in_all(bytes.size());
  }
  return text;
}

std::string json_excerpt(const nlohmann::json& value, size_t limit) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= limit) return text;
  return text::shortened(text, limit) + in_all(text.size());
}

std::string member_excerpt(const nlohmann::json& object, std::string_view key) {
  const std::string name = "\"" + std::string(key) + "\"";
  if (!object.is_object()) return "is not an object but " + json_excerpt(object);
  const auto it = object.find(key);
  if (it == object.end()) return "has no " + name;
  return "has " + name + " " + json_excerpt(*it);
}

std::string quoted_list(const std::vector<std::string>& texts) {
  constexpr size_t kListed = 5;
  std::string out;
  // Seven ids list as the first five, quoted and comma-separated, followed by ", ...".
  for (size_t i = 0; i < texts.size() && i < kListed; ++i) out += (i == 0 ? "" : ", ") + quote_escaped(texts[i]);
  return texts.size() > kListed ? out + ", ..." : out;
}

}  // namespace korvane
