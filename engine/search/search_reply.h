// What a reader thread answers for one search request: the search tuple, or the error of
// the search variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "embedder/device_types.h"
#include "engine/search/search_explanation.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

// The answer of a search request, in this order: the projection cursor the snapshot saw,
// the degraded arm if any, the hits in rank order (at most the result limit), the graph
// arm's seeding counters and the explanation when one was asked for.
struct SearchTuple {
  uint64_t projection_cursor = 0;
  std::optional<SoftFallback> soft_fallback;
  std::vector<SearchHit> hits;
  GraphFrontierStats graph_stats;
  std::optional<Explanation> explanation;
};

// The error of the search requests: an SQLite failure of the snapshot, a refused filter
// (its message), or a reranker device policy that cannot be honoured.
struct SearchReaderError {
  struct InvalidFilter {
    std::string message;
  };
  std::variant<sql::SqliteError, InvalidFilter, RerankerDevicePolicyError> error;
};

template <class T>
using SearchReaderResult = std::expected<T, SearchReaderError>;

}  // namespace korvane
