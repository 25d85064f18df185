/*
 * Turns the create-time state words and the one-letter id prefixes into their enum values; both
 * parsers answer nothing for any other text, so each caller chooses its own fallback.
 */
#include "engine/write/write_items.h"

namespace korvane {

std::optional<InitialState> initial_state_from_create_str(std::string_view text) {
  if (text == "pending") return InitialState::Pending;
  if (text == "active") return InitialState::Active;
  return std::nullopt;
}

std::string_view initial_state_word(InitialState state) {
  return state == InitialState::Pending ? "pending" : "active";
}

std::optional<std::pair<IdSpace, std::string>> parse_id_space(std::string_view text) {
  // For example "l:abc" gives Logical and "abc", "l:" gives Logical and an empty value, while
  // "x:abc" and "l" give nothing.
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  IdSpace space;
  switch (text[0]) {
    case 'l': space = IdSpace::Logical; break;
    case 'h': space = IdSpace::Content; break;
    case 'p': space = IdSpace::Passage; break;
    default: return std::nullopt;
  }
  return std::pair{space, std::string(text.substr(2))};
}

}  // namespace korvane
