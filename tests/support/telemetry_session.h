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
#include "engine/telemetry/telemetry_mark.h"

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

// The lines a session of the database at `db_path` that enabled telemetry on `sink` left
// there: the database's mark, then a query record of that session listing `ids` (a JSON
// array): an erasure rewrites only a file that carries the database's mark.
inline std::string record_of_session(const std::string& db_path, const std::string& sink, const std::string& ids) {
  auto conn = open_managed_connection(db_path);
  std::optional<std::optional<int64_t>> epoch;
  std::optional<std::string> mark;
  if (conn) {
    auto read = conn->query_int64("SELECT MAX(epoch) FROM _korvane_telemetry_sessions WHERE path = ?1", sink);
    if (read) epoch = *read;
    if (auto stored = stored_telemetry_mark(*conn)) mark = *stored;
  }
  const std::string text = epoch && *epoch ? std::to_string(**epoch) : "<none>";
  return (mark ? telemetry_mark_line(*mark) : std::string()) + R"({"query_id":"q)" + text +
         R"(-0","result_stable_ids":)" + ids + "}\n";
}

}  // namespace korvane::testing
