// The input of one forward pass, checked and packed: only unmasked positions become
// rows, sequence after sequence, each remembering its sequence and its column (its
// position id). Masked positions take no part in any computation, so a sequence
// gives the same states alone and in a padded batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/bert/bert_config.h"
#include "platform/bert/bert_error.h"

namespace korvane::bert {

// A batch of token sequences, row-major [batch_size][sequence_length].
struct EncoderInput {
  size_t batch_size = 0;
  size_t sequence_length = 0;
  std::span<const uint32_t> input_ids;
  std::span<const uint32_t> token_type_ids;  // empty: all 0
  std::span<const uint32_t> attention_mask;  // empty: all 1; otherwise each value 0 or 1
};

struct PackedBatch {
  size_t batch_size = 0;
  size_t sequence_length = 0;
  std::vector<size_t> sequence_start;  // batch_size + 1 offsets into the rows
  std::vector<uint32_t> sequence;      // per row: its sequence
  std::vector<uint32_t> column;        // per row: its position in the sequence
  std::vector<uint32_t> token_id;
  std::vector<uint32_t> token_type;

  size_t rows() const { return column.size(); }
  size_t length(size_t s) const { return sequence_start[s + 1] - sequence_start[s]; }
  // True when position 0 of sequence s is unmasked (then it is the sequence's first row).
  bool first_position_present(size_t s) const { return length(s) > 0 && column[sequence_start[s]] == 0; }
};

// Checks the shapes, the mask values, the sequence length against the position table
// and every unmasked id and token type against its vocabulary (masked positions are
// not read), and packs the unmasked positions.
Result<PackedBatch> pack_batch(const EncoderInput& input, const BertConfig& config);

}  // namespace korvane::bert
