// Truncation of the encoded texts before special tokens are added, and padding of finished
// encodings.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tokenizer/encoding.h"

namespace korvane::tokenizer {

// Cuts `first` (and `second`, for a pair) so that together they hold at most
// `options.max_length - special_tokens` ids (0 when the special tokens alone reach the limit).
// Fails when the strategy cannot be honoured: kOnlySecond without a second text, a text too short
// to give up enough ids, or a stride not below the length a text is cut to.
std::expected<void, std::string> truncate_texts(const Truncation& options, std::size_t special_tokens,
                                                std::vector<int32_t>& first,
                                                std::optional<std::vector<int32_t>>& second);

// Pads every encoding to the common length `options` give.
void pad_encodings(const Padding& options, std::span<Encoding> encodings);

}  // namespace korvane::tokenizer
