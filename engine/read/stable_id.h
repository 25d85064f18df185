// Stable ids: the typed id of a row that search results, query telemetry and erasure
// all report. A row with a logical id is known by it across supersessions; a row without
// one by the SHA-256 of its body. Every place that shows a stable id builds it here, so
// the text is byte-identical wherever it appears.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/lifecycle_state.h"

namespace korvane {

struct StableId {
  std::string value;  // the id without its space prefix
  IdSpace space = IdSpace::Logical;
  friend bool operator==(const StableId&, const StableId&) = default;
};

// A present, non-empty logical id gives (logical id, Logical), unchanged; otherwise
// (64 lowercase hex digits of SHA-256 over the body's bytes as stored, Content).
StableId derive_stable_id(const std::optional<std::string>& logical_id, std::string_view body);
StableId derive_stable_id(std::optional<std::string_view> logical_id, std::string_view body);

// The text form: the space prefix ("l:", "h:", "p:") followed by the id value.
std::string stable_id_text(IdSpace space, std::string_view value);
inline std::string stable_id_text(const StableId& id) { return stable_id_text(id.space, id.value); }

}  // namespace korvane
