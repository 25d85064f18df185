// The arguments of a hybrid search as callers give them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/store/read_view.h"
#include "engine/search/search_filter.h"
#include "platform/process/environment.h"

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
  // The settings of the cross-encoder's first load (device policy, cache root, HF_TOKEN,
  // proxies): the caller's copy of the environment, taken at the call. None: the copy the
  // engine was opened with.
  std::shared_ptr<const process::Environment> environment;
};

inline constexpr uint64_t kMaxSearchLimit = 100;
// The longest query text a search accepts, in UTF-8 bytes (64 KiB). Every search entry
// point (hybrid, text-only, projected-text, search-and-expand) refuses a longer one with
// InvalidArgumentError "search query must be at most 65536 bytes; got {n}", before any
// other check of the query.
inline constexpr size_t kMaxSearchQueryBytes = 64 * 1024;
inline constexpr uint64_t kMinCandidateCount = 10;
inline constexpr uint64_t kTextOnlyFtsLimit = 100;

}  // namespace korvane
