// A set of byte strings searched for together in a text, in one pass over it whatever the
// patterns and however often they occur: up to 16 patterns by a vector filter on the first
// and last byte of each, compared at 16 or 32 starts at once (AVX2 or SSE2 where the
// processor has them), more by a hashed filter on the last bytes of every window;
// candidates are confirmed byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  struct Match {
    size_t start = 0;
    size_t length = 0;
    size_t end() const { return start + length; }
    friend bool operator==(const Match&, const Match&) = default;
  };

  // What searches cost: the places of the text the filter looked at, added up over calls.
  struct Cost {
    uint64_t examined = 0;
  };

  // The occurrence that starts first at or after `from` (of those that start there, the
  // longest), if any. The text is looked at from `from` up to a little past that start
  // (the longest pattern's length at most), or to its end when nothing occurs.
  std::optional<Match> find(std::string_view text, size_t from = 0, Cost* cost = nullptr) const;

  // `text` with every occurrence replaced by `with`, scanning from the start and taking the
  // longest pattern that begins at each place.
  std::string replace_all(std::string_view text, std::string_view with, Cost* cost = nullptr) const;

 private:
  std::optional<Match> find_by_anchors(std::string_view text, size_t from, Cost* cost) const;
  std::optional<Match> find_by_windows(std::string_view text, size_t from, Cost* cost) const;
  // The longest pattern that occurs at `at`, or 0.
  size_t longest_at(std::string_view text, size_t at) const;

  std::vector<std::string> patterns_;  // longest first
  size_t longest_ = 0;
  size_t shortest_ = 0;
  // The hashed filter: a bit per hash of a pattern's last `window_` bytes, and the
  // patterns of each hash.
  size_t window_ = 0;
  std::vector<unsigned long long> window_bits_;
  std::unordered_map<unsigned, std::vector<size_t>> by_window_;
};

}  // namespace korvane::text
