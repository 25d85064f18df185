// The name, revision and vector width of a text embedder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

struct EmbedderIdentity {
  std::string name;
  std::string revision;
  uint32_t dimension = 0;

  EmbedderIdentity() = default;
  EmbedderIdentity(std::string_view name_, std::string_view revision_, uint32_t dimension_)
      : name(name_), revision(revision_), dimension(dimension_) {}

  // Name and revision byte for byte, dimension by value.
  friend bool operator==(const EmbedderIdentity&, const EmbedderIdentity&) = default;
};

inline constexpr std::string_view kDefaultEmbedderName = "korvane-bge-small-en-v1.5";
inline constexpr std::string_view kDefaultEmbedderRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr uint32_t kDefaultEmbedderDimension = 384;

inline EmbedderIdentity default_embedder_identity() {
  return EmbedderIdentity(kDefaultEmbedderName, kDefaultEmbedderRevision, kDefaultEmbedderDimension);
}

// The engine recognises the default embedder by its name alone.
inline bool is_default_embedder(const EmbedderIdentity& identity) {
  return identity.name == kDefaultEmbedderName;
}

}  // namespace korvane
