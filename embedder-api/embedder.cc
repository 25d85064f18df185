/*
 * Default batch embedding: calls embed() once per text, in order, and returns the first error,
 * dropping any vectors already made.
 */
#include "embedder-api/embedder.h"

namespace korvane {

std::expected<std::vector<Vector>, EmbedderError> Embedder::embed_batch(
    const std::vector<std::string_view>& texts) const {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto vec = embed(text);
    if (!vec) return std::unexpected(vec.error());
    out.push_back(std::move(*vec));
  }
  return out;
}

}  // namespace korvane
