// Small checks of caller texts shared by the write road and erasure.
#pragma once

#include <string_view>

namespace korvane {

// Empty after removing leading and trailing Unicode white space.
bool is_blank(std::string_view text);

// The record-separator character U+001E appears in the text.
inline bool contains_record_separator(std::string_view text) { return text.find('\x1e') != std::string_view::npos; }

// A source id is valid when it is not blank and does not begin with "_".
inline bool is_valid_source_id(std::string_view text) { return !is_blank(text) && text.front() != '_'; }

}  // namespace korvane
