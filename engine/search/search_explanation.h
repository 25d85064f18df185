// The explanation a search carries when asked for it: one trace of the query and one
// entry per returned hit, in the hits' order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

enum class SearchBranch : uint8_t;

struct QueryTrace {
  uint32_t query_chars = 0;
  uint32_t k = 0;
  uint32_t rerank_depth = 0;
  uint32_t pool_n = 0;
  double alpha = 0.0;
  bool use_graph_arm = false;
  bool recency = false;
  std::string embedder_id;
  bool ce_active = false;
  uint32_t vector_hits = 0;
  uint32_t text_hits = 0;
  uint32_t graph_hits = 0;
  uint32_t dropped_edge_hits = 0;
  friend bool operator==(const QueryTrace&, const QueryTrace&) = default;
};

struct PerHitExplain {
  uint64_t id = 0;  // the hit's write cursor (the position links an entry to its hit)
  SearchBranch arm{};
  std::optional<uint32_t> vector_rank;
  std::optional<uint32_t> text_rank;
  std::optional<uint32_t> graph_rank;
  double fused_score = 0.0;
  std::optional<double> ce_score;
  double blended = 0.0;
  std::optional<double> importance;
  std::optional<double> confidence;
  friend bool operator==(const PerHitExplain&, const PerHitExplain&) = default;
};

struct Explanation {
  QueryTrace trace;
  std::vector<PerHitExplain> per_hit;
  friend bool operator==(const Explanation&, const Explanation&) = default;
};

}  // namespace korvane
