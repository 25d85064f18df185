// How many threads the embedder calls made on one thread may use. The projection runtime
// embeds several texts side by side in the background, each call on its share of the
// cores, where one call alone would spread one short text over all of them and leave
// them waiting on each other between the encoder's many small steps. Embedders that
// spread a call over threads honour it; a caller's own embedder may ignore it.
#pragma once

#include <cstddef>

namespace korvane {

class EmbeddingThreads {
 public:
  // Bounds the calls made on this thread while the object lives (0: no bound); the
  // bound before it comes back after.
  explicit EmbeddingThreads(size_t threads);
  ~EmbeddingThreads();
  EmbeddingThreads(const EmbeddingThreads&) = delete;
  EmbeddingThreads& operator=(const EmbeddingThreads&) = delete;

  // The bound of the calls made on this thread now; 0 when there is none.
  static size_t current();

 private:
  size_t previous_;
};

}  // namespace korvane
