// What happened to the embedder's data: model downloads and cache hits, and the pinning
// or recomputation of the engine's mean vector.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace korvane {

struct DefaultEmbedderDownload {
  std::string file;
  std::string url;
  uint64_t bytes = 0;
  std::string sha256;
  std::string cache_path;
  uint64_t duration_ms = 0;
};

struct DefaultEmbedderCacheHit {
  std::string file;
  std::string sha256;
  std::string cache_path;
};

struct MeanVecPinned {
  uint32_t dim = 0;
  uint64_t doc_count = 0;
};

struct MeanVecRecomputed {
  uint32_t dim = 0;
  uint64_t doc_count = 0;
};

using EmbedderEvent = std::variant<DefaultEmbedderDownload, DefaultEmbedderCacheHit, MeanVecPinned, MeanVecRecomputed>;

}  // namespace korvane
