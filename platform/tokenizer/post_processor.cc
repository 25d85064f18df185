/*
 * Builds an Encoding by walking the single or pair template and appending each piece's ids with
 * the piece's type id and a mask of 1. Without templates both optionals stay empty, and the texts
 * are simply concatenated with type ids 0 and 1.
 */
#include "platform/tokenizer/post_processor.h"

namespace korvane::tokenizer {
namespace {

void append(Encoding& out, const std::vector<int32_t>& ids, int32_t type_id) {
  out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  // All three rows grow by the same count, which keeps them the same length.
  out.type_ids.insert(out.type_ids.end(), ids.size(), type_id);
  out.attention_mask.insert(out.attention_mask.end(), ids.size(), 1);
}

}  // namespace

PostProcessor::PostProcessor(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair)
    : single_(std::move(single)), pair_(std::move(pair)) {}

std::size_t PostProcessor::special_token_count(bool pair) const {
  const auto& pieces = pair ? pair_ : single_;
  // No template means no special tokens, so truncation reserves no room for them.
  if (!pieces) return 0;
  std::size_t n = 0;
  for (const TemplatePiece& p : *pieces) {
    if (p.kind == TemplatePiece::Kind::kSpecial) n += p.ids.size();
  }
  return n;
}

Encoding PostProcessor::process(const std::vector<int32_t>& first, const std::optional<std::vector<int32_t>>& second,
                                bool add_special_tokens) const {
  Encoding out;
  // Capacity counts the template's special ids even when add_special_tokens will skip them, which
  // only over-reserves.
  const std::size_t total = first.size() + (second ? second->size() : 0) + special_token_count(second.has_value());
  out.ids.reserve(total);
  out.type_ids.reserve(total);
  out.attention_mask.reserve(total);
  const auto& pieces = second ? pair_ : single_;
  if (!pieces) {
    append(out, first, 0);
    if (second) append(out, *second, 1);
    return out;
  }
  for (const TemplatePiece& p : *pieces) {
    switch (p.kind) {
      case TemplatePiece::Kind::kFirstText:
        append(out, first, p.type_id);
        break;
      case TemplatePiece::Kind::kSecondText:
        if (second) append(out, *second, p.type_id);
        break;
      case TemplatePiece::Kind::kSpecial:
        // Skipping specials keeps the texts in template order with their type ids: the pair [CLS]
        // A [SEP] B:1 [SEP]:1 becomes A's ids with type 0, then B's ids with type 1.
        if (add_special_tokens) append(out, p.ids, p.type_id);
        break;
    }
  }
  return out;
}

}  // namespace korvane::tokenizer
