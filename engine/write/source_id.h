// The provenance check shared by the write road and erasure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "embedder-api/embedder_error.h"
#include "platform/text/utf8.h"

namespace korvane {

// A source id is valid when it is not blank and does not begin with "_".
inline bool is_valid_source_id(std::string_view text) { return !text::is_blank(text) && text.front() != '_'; }

// Why a source id is not valid, in words that name it; nothing when it is valid.
inline std::optional<std::string> source_id_refusal(std::string_view text) {
  if (text::is_blank(text)) return "the source id " + quote_escaped(text) + " is blank (empty or only white space)";
  if (text.front() == '_') {
    return "the source id " + quote_escaped(text) + " begins with \"_\", which is kept for the engine's own records";
  }
  return std::nullopt;
}

}  // namespace korvane
