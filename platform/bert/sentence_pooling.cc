/*
 * Reduces encoder hidden states to one vector per sequence, either the state at position 0 or a
 * mask-weighted mean over positions, and can then scale each row of a result to unit length. Both
 * pooling functions return a dense [batch][hidden] matrix that starts zeroed, so rows with nothing
 * to read stay zero.
 */
#include "platform/bert/sentence_pooling.h"

#include <algorithm>
#include <cmath>

namespace korvane::bert {

FloatMatrix first_token_pooling(const HiddenStates& states) {
  FloatMatrix out{states.batch_size, states.hidden_size, std::vector<float>(states.batch_size * states.hidden_size)};
  // With no positions there is no token 0 to read, so every row stays zero.
  if (states.sequence_length == 0) return out;
  for (size_t b = 0; b < states.batch_size; ++b) {
    std::span<const float> token = states.token(b, 0);
    std::copy(token.begin(), token.end(), out.values.begin() + static_cast<ptrdiff_t>(b * states.hidden_size));
  }
  return out;
}

Result<FloatMatrix> mean_pooling(const HiddenStates& states, std::span<const uint32_t> attention_mask) {
  if (!attention_mask.empty() && attention_mask.size() != states.batch_size * states.sequence_length) {
    return bert_error(BertError::Kind::Input, "expected " + std::to_string(states.batch_size * states.sequence_length) +
                                                  " attention mask values, got " + std::to_string(attention_mask.size()));
  }
  const size_t hidden = states.hidden_size;
  FloatMatrix out{states.batch_size, hidden, std::vector<float>(states.batch_size * hidden)};
  for (size_t b = 0; b < states.batch_size; ++b) {
    float* sum = out.values.data() + b * hidden;
    float count = 0.0f;
    for (size_t t = 0; t < states.sequence_length; ++t) {
      // A mask value is a weight, not only a flag: mask [1, 1, 0] over states a, b, c gives (a +
      // b) / 2, while [2, 1, 0] gives (2a + b) / 3.
      const float m = attention_mask.empty() ? 1.0f : static_cast<float>(attention_mask[b * states.sequence_length + t]);
      if (m == 0.0f) continue;
      count += m;
      std::span<const float> token = states.token(b, t);
      for (size_t c = 0; c < hidden; ++c) sum[c] += token[c] * m;
    }
    // count is zero only when every position is masked; the clamp then divides zero sums instead
    // of producing NaN.
    const float divisor = std::max(count, 1e-9f);
    for (size_t c = 0; c < hidden; ++c) sum[c] /= divisor;
  }
  return out;
}

void l2_normalize_rows(FloatMatrix& matrix, float min_norm) {
  for (size_t r = 0; r < matrix.rows; ++r) {
    float* row = matrix.values.data() + r * matrix.cols;
    double squares = 0.0;
    for (size_t c = 0; c < matrix.cols; ++c) squares += double{row[c]} * row[c];
    // Squares are summed in double so long rows lose less precision; min_norm keeps a zero row
    // from becoming 0 / 0.
    const float norm = std::max(static_cast<float>(std::sqrt(squares)), min_norm);
    for (size_t c = 0; c < matrix.cols; ++c) row[c] /= norm;
  }
}

}  // namespace korvane::bert
