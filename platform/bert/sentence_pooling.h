// Turning the last hidden states into one vector per sequence, as sentence embedders
// do: the first token's state or the masked mean of the states, then unit length.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bert/bert_encoder.h"

namespace korvane::bert {

// The state of position 0 of every sequence, [batch][hidden].
FloatMatrix first_token_pooling(const HiddenStates& states);

// The mean of the states of the unmasked positions, [batch][hidden]: the sum of states
// times mask over the positions, divided by the mask's sum clamped below to 1e-9, so a
// sequence without any unmasked position gives zeros. An empty mask counts every
// position; otherwise it must have batch x sequence_length values.
Result<FloatMatrix> mean_pooling(const HiddenStates& states, std::span<const uint32_t> attention_mask);

// Divides every row by its Euclidean norm clamped below to `min_norm`; a zero row stays zero.
void l2_normalize_rows(FloatMatrix& matrix, float min_norm = 1e-12f);

}  // namespace korvane::bert
