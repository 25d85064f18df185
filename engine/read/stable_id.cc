/*
 * Builds stable ids: a present, non-empty logical id is kept as it is, and any other row gets the
 * SHA-256 hex of its body. The text form prefixes the space's tag.
 */
#include "engine/read/stable_id.h"

#include "platform/digest/sha256.h"

namespace korvane {

StableId derive_stable_id(std::optional<std::string_view> logical_id, std::string_view body) {
  if (logical_id && !logical_id->empty()) return StableId{std::string(*logical_id), IdSpace::Logical};
  return StableId{digest::sha256_hex(body), IdSpace::Content};
}

StableId derive_stable_id(const std::optional<std::string>& logical_id, std::string_view body) {
  // Forwards an owned optional as a view, so both overloads share one rule.
  return derive_stable_id(logical_id ? std::optional<std::string_view>(*logical_id) : std::nullopt, body);
}

std::string stable_id_text(IdSpace space, std::string_view value) {
  std::string text(id_space_prefix(space));
  text.append(value);
  return text;
}

}  // namespace korvane
