// What the erasure benchmarks share: stop on a failed step, open an engine without an
// embedder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace korvane::bench
