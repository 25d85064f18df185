// The arguments of a hybrid search as callers give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/store/read_view.h"
#include "engine/search/search_filter.h"

namespace korvane {

struct HybridSearchRequest {
  std::string query;
  std::optional<SearchFilter> filter;
  uint64_t rerank_depth = 0;
  double alpha = 0.3;
  bool use_graph_arm = false;
  uint64_t pool_n = 0;
  bool explain = false;
  ReadView view;
  uint64_t limit = 10;
};

inline constexpr uint64_t kMaxSearchLimit = 100;
inline constexpr uint64_t kMinCandidateCount = 10;
inline constexpr uint64_t kTextOnlyFtsLimit = 100;

}  // namespace korvane
