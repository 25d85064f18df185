// Opening an engine for a benchmark, without an embedder: a failure ends the run.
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

}  // namespace korvane::bench
