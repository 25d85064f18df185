// What the erasure benchmarks share: stop on a failed step, open an engine without an
// embedder, write many items, build an edge.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace korvane::bench {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

inline std::shared_ptr<Engine> open_engine(const std::string& path) {
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (!opened) die("open failed");
  return opened->engine;
}

// Writes the items in batches of `batch`.
inline void write_in_batches(Engine& engine, const std::vector<PreparedWrite>& items, size_t batch = 1000) {
  for (size_t at = 0; at < items.size(); at += batch) {
    std::vector<PreparedWrite> part(items.begin() + static_cast<std::ptrdiff_t>(at),
                                    items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + batch)));
    if (!engine.write(part)) die("write failed");
  }
}

// An edge of kind "mentions".
inline EdgeWrite mention(std::string from, std::string to, std::optional<std::string> logical_id, std::string source,
                         std::optional<std::string> body = std::nullopt) {
  EdgeWrite edge;
  edge.kind = "mentions";
  edge.from = std::move(from);
  edge.to = std::move(to);
  edge.logical_id = std::move(logical_id);
  edge.source_id = std::move(source);
  edge.body = std::move(body);
  return edge;
}

}  // namespace korvane::bench
