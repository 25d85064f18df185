/*
 * Maps lifecycle states and id spaces to their fixed words and prefixes, parses a state word back,
 * and lists the allowed state transitions. The return after each switch is reached only for a
 * value outside the named enumerators; it then falls back to the active state or the logical
 * space.
 */
#include "engine/lifecycle_state.h"

namespace korvane {

std::string_view lifecycle_state_word(LifecycleState state) {
  switch (state) {
    case LifecycleState::Pending: return "pending";
    case LifecycleState::Active: return "active";
    case LifecycleState::Deleted: return "deleted";
    case LifecycleState::Purged: return "purged";
  }
  return "active";
}

// Matching is exact and case-sensitive: "Active" or " active" gives nullopt.
std::optional<LifecycleState> lifecycle_state_from_word(std::string_view word) {
  if (word == "pending") return LifecycleState::Pending;
  if (word == "active") return LifecycleState::Active;
  if (word == "deleted") return LifecycleState::Deleted;
  if (word == "purged") return LifecycleState::Purged;
  return std::nullopt;
}

// Purged has no way out and Deleted can only return to Active; no state lists itself, so staying
// in the same state is never a legal transition.
std::vector<LifecycleState> legal_next_states(LifecycleState state) {
  switch (state) {
    case LifecycleState::Pending: return {LifecycleState::Active, LifecycleState::Deleted};
    case LifecycleState::Active: return {LifecycleState::Deleted};
    case LifecycleState::Deleted: return {LifecycleState::Active};
    case LifecycleState::Purged: return {};
  }
  return {};
}

std::string_view id_space_prefix(IdSpace space) {
  switch (space) {
    case IdSpace::Logical: return "l:";
    case IdSpace::Content: return "h:";
    case IdSpace::Passage: return "p:";
  }
  return "l:";
}

std::string_view id_space_name(IdSpace space) {
  switch (space) {
    case IdSpace::Logical: return "logical";
    case IdSpace::Content: return "content";
    case IdSpace::Passage: return "passage";
  }
  return "logical";
}

}  // namespace korvane
