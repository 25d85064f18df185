// Well-formedness of UTF-8 text.
#pragma once

#include <string_view>

namespace korvane {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_well_formed_utf8(std::string_view text);

}  // namespace korvane
