// A small deterministic embedder for tests: each vector is derived from the bytes of the
// text, so equal texts give equal vectors and different texts (almost surely) differ.
#pragma once

#include <atomic>
#include <cmath>
#include <string>

#include "embedder-api/embedder.h"

namespace korvane::testing {

class FakeEmbedder : public Embedder {
 public:
  explicit FakeEmbedder(uint32_t dimension = 8, std::string name = "fake-embedder", std::string revision = "r1")
      : identity_(name, revision, dimension) {}

  EmbedderIdentity identity() const override { return identity_; }

  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    calls.fetch_add(1);
    if (!fail_with.empty()) return std::unexpected(EmbedderError::failed(fail_with));
    Vector out(identity_.dimension, 0.0f);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < out.size(); ++i) {
      for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
      h ^= i;
      out[i] = static_cast<float>(static_cast<int64_t>(h % 2001) - 1000) / 1000.0f;
    }
    return out;
  }

  mutable std::atomic<uint64_t> calls{0};
  std::string fail_with;  // when set, every embed fails with this message

 private:
  EmbedderIdentity identity_;
};

}  // namespace korvane::testing
