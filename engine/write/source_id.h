// The provenance check shared by the write road and erasure.
#pragma once

#include <string_view>

#include "platform/text/utf8.h"

namespace korvane {

// A source id is valid when it is not blank and does not begin with "_".
inline bool is_valid_source_id(std::string_view text) { return !text::is_blank(text) && text.front() != '_'; }

}  // namespace korvane
