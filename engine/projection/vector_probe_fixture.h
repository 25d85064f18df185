// The fixed probe texts of the vector-equivalence check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The whole fixture text, comment lines included.
std::string_view vector_probe_fixture();

// The probes of a fixture text, in order: each line (split on "\n", one trailing "\r"
// removed) whose trimmed text is neither empty nor a "#" comment, with its trailing
// white space removed (leading white space kept).
std::vector<std::string> split_probe_fixture(std::string_view text);

}  // namespace korvane
