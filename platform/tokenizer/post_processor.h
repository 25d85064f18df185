// The post-processor: joins the encoded text (or texts) with the special tokens of a template and
// gives every id its type id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/tokenizer/encoding.h"

namespace korvane::tokenizer {

// One element of a template: one of the texts ("$A", "$B") or a special token's ids.
struct TemplatePiece {
  enum class Kind { kFirstText, kSecondText, kSpecial };
  Kind kind = Kind::kFirstText;
  std::vector<int32_t> ids;  // of a special token
  int32_t type_id = 0;
};

class PostProcessor {
 public:
  // Without a template: the texts one after the other, type id 0 for the first and 1 for the
  // second, no special tokens.
  PostProcessor() = default;
  PostProcessor(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair);

  // How many special ids the template adds to a single text or to a pair.
  std::size_t special_token_count(bool pair) const;

  Encoding process(const std::vector<int32_t>& first, const std::optional<std::vector<int32_t>>& second,
                   bool add_special_tokens) const;

 private:
  std::optional<std::vector<TemplatePiece>> single_;
  std::optional<std::vector<TemplatePiece>> pair_;
};

}  // namespace korvane::tokenizer
