// What the telemetry tests that run whole engines share: an engine without an embedder
// on a database of its own, a hybrid search of ten hits, whose record goes to the
// telemetry file when one is enabled, and a record written by hand as a session of the
// database would.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/search/search_reply.h"
#include "engine/search/search_request.h"
#include "engine/store/connection_setup.h"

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

// A query record of the last session of the database at `db_path` that enabled telemetry
// on `sink`, listing `ids` (a JSON array): an erasure rewrites only a file that holds a
// record of one of the database's own sessions.
inline std::string record_of_session(const std::string& db_path, const std::string& sink, const std::string& ids) {
  auto conn = open_managed_connection(db_path);
  std::optional<std::optional<int64_t>> epoch;
  if (conn) {
    auto read = conn->query_int64("SELECT MAX(epoch) FROM _korvane_telemetry_sessions WHERE path = ?1", sink);
    if (read) epoch = *read;
  }
  const std::string text = epoch && *epoch ? std::to_string(**epoch) : "<none>";
  return R"({"query_id":"q)" + text + R"(-0","result_stable_ids":)" + ids + "}\n";
}

}  // namespace korvane::testing
