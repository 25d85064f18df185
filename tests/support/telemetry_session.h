// What the telemetry tests that run whole engines share: an engine without an embedder
// on a database of its own, and a hybrid search of ten hits, whose record goes to the
// telemetry file when one is enabled.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/search/search_reply.h"
#include "engine/search/search_request.h"

namespace korvane::testing {

// The engine, or null when it could not be opened.
inline std::shared_ptr<Engine> open_engine_without_embedder(const std::string& path) {
  auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
  return opened ? opened->engine : nullptr;
}

inline Result<SearchResult> search_for(Engine& engine, const std::string& query) {
  HybridSearchRequest request;
  request.query = query;
  request.limit = 10;
  return engine.search_reranked_view_with_limit(request);
}

}  // namespace korvane::testing
