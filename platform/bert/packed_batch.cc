/*
 * Checks an encoder input and packs its unmasked positions into rows; when a check fails it
 * returns an input error that names the failing row and position. Shape checks run first. One pass
 * over the mask then checks its values and counts the present positions, so the per-row vectors
 * are reserved once. A second pass checks the ids and token types of unmasked cells, appends them,
 * and closes each sequence with its end offset in sequence_start.
 */
#include "platform/bert/packed_batch.h"

#include <string>

namespace korvane::bert {

namespace {

using Kind = BertError::Kind;

std::unexpected<BertError> input_error(std::string message) { return bert_error(Kind::Input, std::move(message)); }

// Suffix naming the batch row and position of a failing value.
std::string at(size_t row, size_t position) {
  return " at row " + std::to_string(row) + ", position " + std::to_string(position);
}

}  // namespace

Result<PackedBatch> pack_batch(const EncoderInput& input, const BertConfig& config) {
  size_t cells = 0;
  // The cell count must fit size_t before it is compared; a wrapped product could match a short
  // input_ids span.
  if (__builtin_mul_overflow(input.batch_size, input.sequence_length, &cells)) {
    return input_error("batch of " + std::to_string(input.batch_size) + " x " +
                       std::to_string(input.sequence_length) + " is too large");
  }
  // Sequence indexes and columns are stored as uint32_t, so each dimension must fit it.
  if (input.batch_size > UINT32_MAX || input.sequence_length > UINT32_MAX) {
    return input_error("batch of " + std::to_string(input.batch_size) + " x " +
                       std::to_string(input.sequence_length) + " is too large");
  }
  if (input.input_ids.size() != cells) {
    return input_error("expected " + std::to_string(cells) + " input ids for a batch of " +
                       std::to_string(input.batch_size) + " x " + std::to_string(input.sequence_length) + ", got " +
                       std::to_string(input.input_ids.size()));
  }
  if (!input.token_type_ids.empty() && input.token_type_ids.size() != cells) {
    return input_error("expected " + std::to_string(cells) + " token type ids, got " +
                       std::to_string(input.token_type_ids.size()));
  }
  if (!input.attention_mask.empty() && input.attention_mask.size() != cells) {
    return input_error("expected " + std::to_string(cells) + " attention mask values, got " +
                       std::to_string(input.attention_mask.size()));
  }
  // An empty batch skips the position-table check, so it passes with any sequence length.
  if (input.batch_size > 0 && input.sequence_length > config.max_position_embeddings) {
    return input_error("sequence length " + std::to_string(input.sequence_length) +
                       " exceeds the model's " + std::to_string(config.max_position_embeddings) + " positions");
  }

  PackedBatch packed;
  packed.batch_size = input.batch_size;
  packed.sequence_length = input.sequence_length;
  packed.sequence_start.reserve(input.batch_size + 1);
  packed.sequence_start.push_back(0);
  // Without a mask every cell is present; with one, the sum of its 0/1 values is used to reserve
  // capacity, and a value such as 2 fails before any row is packed.
  size_t present = cells;
  if (!input.attention_mask.empty()) {
    present = 0;
    for (size_t i = 0; i < cells; ++i) {
      uint32_t m = input.attention_mask[i];
      if (m > 1) {
        return input_error("attention mask value " + std::to_string(m) + at(i / input.sequence_length, i % input.sequence_length) +
                           " is neither 0 nor 1");
      }
      present += m;
    }
  }
  packed.sequence.reserve(present);
  packed.column.reserve(present);
  packed.token_id.reserve(present);
  packed.token_type.reserve(present);
  for (size_t b = 0; b < input.batch_size; ++b) {
    for (size_t t = 0; t < input.sequence_length; ++t) {
      size_t i = b * input.sequence_length + t;
      // Masked cells are skipped before their id or type is read, so out-of-range values there are
      // not rejected.
      if (!input.attention_mask.empty() && input.attention_mask[i] == 0) continue;
      uint32_t id = input.input_ids[i];
      if (id >= config.vocab_size) {
        return input_error("token id " + std::to_string(id) + at(b, t) + " is outside the vocabulary of " +
                           std::to_string(config.vocab_size));
      }
      uint32_t type = input.token_type_ids.empty() ? 0 : input.token_type_ids[i];
      if (type >= config.type_vocab_size) {
        return input_error("token type " + std::to_string(type) + at(b, t) + " is outside the " +
                           std::to_string(config.type_vocab_size) + " token types");
      }
      packed.sequence.push_back(static_cast<uint32_t>(b));
      packed.column.push_back(static_cast<uint32_t>(t));
      packed.token_id.push_back(id);
      packed.token_type.push_back(type);
    }
    // Offset past sequence b's last row: for two sequences of 3 and 0 unmasked positions,
    // sequence_start ends as 0, 3, 3.
    packed.sequence_start.push_back(packed.column.size());
  }
  return packed;
}

}  // namespace korvane::bert
