/*
 * Truncation works on the bare id lists and leaves room for the special tokens added afterwards.
 * Padding works on finished encodings, one batch at a time. Both functions change their arguments
 * in place.
 */
#include "platform/tokenizer/truncation_padding.h"

#include <algorithm>

namespace korvane::tokenizer {
namespace {

// Keeps `keep` ids: the front for right truncation, the back for left truncation. A list that
// already fits returns early, so the stride is checked only for a list that is really cut.
std::expected<void, std::string> cut(std::vector<int32_t>& ids, std::size_t keep, const Truncation& options) {
  if (keep >= ids.size()) return {};
  if (keep > 0 && options.stride >= keep) {
    return std::unexpected("truncation stride " + std::to_string(options.stride) +
                           " must be less than the length a text is cut to (" + std::to_string(keep) + ")");
  }
  if (options.direction == Direction::kRight) {
    ids.resize(keep);
  } else {
    // Left truncation keeps the last ids: with 10 ids and keep 4, the first 6 are erased.
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> truncate_texts(const Truncation& options, std::size_t special_tokens,
                                                std::vector<int32_t>& first,
                                                std::optional<std::vector<int32_t>>& second) {
  // The budget left for the texts. A max_length of 5 with 3 special tokens leaves 2; a max_length
  // of 3 or less leaves 0, and both texts are emptied.
  const std::size_t max_length = options.max_length > special_tokens ? options.max_length - special_tokens : 0;
  if (max_length == 0) {
    first.clear();
    if (second) second->clear();
    return {};
  }
  const std::size_t total = first.size() + (second ? second->size() : 0);
  if (total <= max_length) return {};
  const std::size_t to_remove = total - max_length;

  switch (options.strategy) {
    case TruncationStrategy::kLongestFirst: {
      if (!second) return cut(first, max_length, options);
      // The shorter text keeps all it has while the longer one fits the rest; otherwise both
      // are cut to half the budget, the odd id going to the second.
      std::size_t n1 = first.size();
      std::size_t n2 = second->size();
      const bool swapped = n1 > n2;
      if (swapped) std::swap(n1, n2);
      // With n1 the shorter length. For first=10, second=3 and max 8: n1=3 and n2=max(3,5)=5, so
      // after swapping back the first is cut to 5 and the second keeps its 3. For 6 and 7 against
      // 8: n2 becomes 6, the sum of 12 is too much, and both are halved to 4.
      n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
      if (n1 + n2 > max_length) {
        n1 = max_length / 2;
        n2 = n1 + max_length % 2;
      }
      if (swapped) std::swap(n1, n2);
      if (auto r = cut(first, n1, options); !r) return r;
      return cut(*second, n2, options);
    }
    case TruncationStrategy::kOnlyFirst:
    case TruncationStrategy::kOnlySecond: {
      std::vector<int32_t>* target = &first;
      if (options.strategy == TruncationStrategy::kOnlySecond) {
        if (!second) return std::unexpected("truncation only_second needs a second text");
        target = &*second;
      }
      // The other text is never touched, so this one alone must give up to_remove ids and still
      // keep at least one.
      if (target->size() <= to_remove) {
        return std::unexpected("the text to truncate is too short to fit the maximum length of " +
                               std::to_string(options.max_length));
      }
      return cut(*target, target->size() - to_remove, options);
    }
  }
  return {};
}

void pad_encodings(const Padding& options, std::span<Encoding> encodings) {
  if (encodings.empty()) return;
  std::size_t length = 0;
  if (options.length) {
    length = *options.length;
  } else {
    for (const Encoding& e : encodings) length = std::max(length, e.ids.size());
  }
  // Rounds the length up: a longest encoding of 13 with pad_to_multiple_of 8 gives 16.
  if (options.pad_to_multiple_of > 0 && length % options.pad_to_multiple_of != 0) {
    length += options.pad_to_multiple_of - length % options.pad_to_multiple_of;
  }
  for (Encoding& e : encodings) {
    // An encoding longer than a fixed length is left as it is; padding never truncates.
    if (e.ids.size() >= length) continue;
    const std::size_t n = length - e.ids.size();
    const auto at = [&](std::vector<int32_t>& v) {
      return options.direction == Direction::kRight ? v.end() : v.begin();
    };
    e.ids.insert(at(e.ids), n, options.pad_id);
    e.type_ids.insert(at(e.type_ids), n, options.pad_type_id);
    // Pad positions get an attention mask of 0. All three lists grow by the same n, which is taken
    // from the id count.
    e.attention_mask.insert(at(e.attention_mask), n, 0);
  }
}

}  // namespace korvane::tokenizer
