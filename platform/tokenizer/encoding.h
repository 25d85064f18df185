// The result of encoding a text or a text pair, and the truncation and padding settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::tokenizer {

// One encoded input: the three rows an encoder model takes, all of the same length.
struct Encoding {
  std::vector<int32_t> ids;
  std::vector<int32_t> type_ids;        // 0 for the first text, 1 for the second (as the template says)
  std::vector<int32_t> attention_mask;  // 1 for real tokens, 0 for padding

  bool operator==(const Encoding&) const = default;
};

enum class Direction { kLeft, kRight };

enum class TruncationStrategy {
  kLongestFirst,  // take tokens from the longer text of a pair first
  kOnlyFirst,     // take tokens only from the first text
  kOnlySecond,    // take tokens only from the second text (a single text cannot be truncated)
};

// Truncation to at most `max_length` ids, special tokens included. Only the kept window is
// returned: the cut-off remainder (the "overflowing" windows of other tokenizers, which `stride`
// spaces) is dropped; `stride` must still be less than the length a text is cut to.
struct Truncation {
  std::size_t max_length = 512;
  TruncationStrategy strategy = TruncationStrategy::kLongestFirst;
  std::size_t stride = 0;
  Direction direction = Direction::kRight;  // kRight cuts the end, kLeft the start

  bool operator==(const Truncation&) const = default;
};

// Padding of encodings to a common length: `length` when set (longer encodings are left as they
// are), else the longest encoding of the batch; then up to a multiple of `pad_to_multiple_of`
// when that is not 0.
struct Padding {
  std::optional<std::size_t> length;
  Direction direction = Direction::kRight;
  std::size_t pad_to_multiple_of = 0;
  int32_t pad_id = 0;
  int32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";  // kept with the settings; the padding itself is `pad_id`

  bool operator==(const Padding&) const = default;
};

}  // namespace korvane::tokenizer
