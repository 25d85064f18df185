// Opening an engine for a benchmark, without an embedder or with one and every node's text
// vector-indexed: a failure ends the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace korvane::bench {

inline std::shared_ptr<Engine> open_engine(const std::string& path) {
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(opened.error()).c_str());
    std::exit(1);
  }
  return opened->engine;
}

// With `embedder`, and a searchable projection "text" with a vector target declared.
inline std::shared_ptr<Engine> open_engine_with_vectors(const std::string& path, SharedEmbedder embedder) {
  auto opened = Engine::open_with_choice(path, CustomEmbedderChoice{std::move(embedder)});
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", describe_open_error(opened.error()).c_str());
    std::exit(1);
  }
  ProjectionSpec text;
  text.name = "text";
  text.roles = {ProjectionRole::Searchable};
  text.vector = VectorTarget{};
  if (!opened->engine->configure_projections({text}, {})) {
    std::fprintf(stderr, "configure_projections failed\n");
    std::exit(1);
  }
  return opened->engine;
}

}  // namespace korvane::bench
