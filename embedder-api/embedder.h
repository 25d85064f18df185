// The interface of an in-process text embedder: one shared, thread-safe object.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "embedder-api/embedder_identity.h"

namespace korvane {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // A copy of the identity; cheap, never fails, always the same values.
  virtual EmbedderIdentity identity() const = 0;
  // One text to one vector of identity().dimension floats.
  virtual std::expected<Vector, EmbedderError> embed(std::string_view text) const = 0;
  // Texts to vectors in input order; a failure fails the whole batch. The default runs
  // embed() per text.
  virtual std::expected<std::vector<Vector>, EmbedderError> embed_batch(
      const std::vector<std::string_view>& texts) const;
};

using SharedEmbedder = std::shared_ptr<const Embedder>;

}  // namespace korvane
