// The lifecycle state of a node row and the typed-id spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane {

enum class LifecycleState : uint8_t { Pending = 0, Active = 1, Deleted = 2, Purged = 3 };

std::string_view lifecycle_state_word(LifecycleState state);
std::optional<LifecycleState> lifecycle_state_from_word(std::string_view word);
// Legal targets of a transition from `state`, in ascending order of value.
std::vector<LifecycleState> legal_next_states(LifecycleState state);

// Typed ids: "l:" logical id, "h:" content id, "p:" passage id.
enum class IdSpace : uint8_t { Logical = 0, Content = 1, Passage = 2 };

std::string_view id_space_prefix(IdSpace space);
std::string_view id_space_name(IdSpace space);  // "logical", "content", "passage"

}  // namespace korvane
