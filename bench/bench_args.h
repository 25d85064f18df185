// Argument helpers shared by the benchmarks.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace korvane::bench {

// "16,64,256" -> {16, 64, 256}.
inline std::vector<size_t> parse_list(const std::string& text) {
  std::vector<size_t> out;
  // An empty text gives an empty list, and a trailing comma adds no entry; "16,,64" yields {16, 0,
  // 64} because strtoul reads an empty piece as 0.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::strtoul(text.substr(start, end - start).c_str(), nullptr, 10));
    // Steps past the comma; after the last piece start becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace korvane::bench
