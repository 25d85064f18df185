// A set of byte strings searched for together in a text, at close to the speed of reading
// it: up to 16 patterns each by a vector filter on its first and last byte (AVX2 or SSE2
// where the processor has them), more by a hashed filter on the last bytes of every
// window; candidates are confirmed byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane::text {

class BytePatterns {
 public:
  // Empty patterns and duplicates are dropped.
  explicit BytePatterns(std::vector<std::string> patterns);

  bool empty() const { return patterns_.empty(); }
  // The length of the longest pattern (0 without patterns): a text read in pieces is
  // searched with this many bytes of the previous piece, less one, before the next.
  size_t longest() const { return longest_; }

  // The end of the occurrence that ends first in `text`, if any pattern occurs there.
  std::optional<size_t> first_end(std::string_view text) const;

  // `text` with every occurrence replaced by `with`, scanning from the start and taking the
  // longest pattern that begins at each place.
  std::string replace_all(std::string_view text, std::string_view with) const;

 private:
  std::optional<size_t> first_end_by_anchors(std::string_view text) const;
  std::optional<size_t> first_end_by_windows(std::string_view text) const;

  std::vector<std::string> patterns_;
  size_t longest_ = 0;
  size_t shortest_ = 0;
  // The hashed filter: a bit per hash of a pattern's last `window_` bytes, and the
  // patterns of each hash.
  size_t window_ = 0;
  std::vector<unsigned long long> window_bits_;
  std::unordered_map<unsigned, std::vector<size_t>> by_window_;
  // replace_all: the patterns by length, longest first.
  std::vector<std::pair<size_t, std::unordered_set<std::string_view>>> by_length_;
};

}  // namespace korvane::text
