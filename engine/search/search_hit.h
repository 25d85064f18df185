// The records every search produces: one SearchHit per result, the arm that found it,
// the degraded-arm marker SoftFallback, the graph arm's seeding counters and the
// SearchResult handed back to callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lifecycle_state.h"
#include "engine/search/search_explanation.h"
#include "engine/read/stable_id.h"

namespace korvane {

// Which arm produced a hit.
enum class SearchBranch : uint8_t { Vector = 0, Text = 1, TextEdge = 2, GraphArm = 3 };

// "vector", "text", "text_edge", "graph_arm".
std::string_view search_branch_word(SearchBranch branch);

struct SearchHit {
  std::string id;  // the id value, without its space prefix
  IdSpace id_space = IdSpace::Logical;
  std::string kind;
  std::string body;
  std::optional<std::string> source_id;
  uint64_t write_cursor = 0;
  // Arm-specific until fusion replaces it (L2 distance, bm25, graph depth weight), then
  // the fused score, then the blended score after a rerank.
  double score = 0.0;
  SearchBranch branch = SearchBranch::Text;
  std::optional<double> ce_score;

  // The id and its space, as derive_stable_id gave them.
  StableId stable_id() const { return StableId{id, id_space}; }
  // "l:..." / "h:..." / "p:...": the form telemetry and erasure write.
  std::string stable_id_text() const { return korvane::stable_id_text(id_space, id); }

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// A hit of the given arm whose id is derived from the row's logical id and body.
SearchHit make_search_hit(const std::optional<std::string>& logical_id, std::string kind, std::string body,
                          std::optional<std::string> source_id, uint64_t write_cursor, double score,
                          SearchBranch branch);

// Names an arm whose answer is degraded (the executor only ever reports Vector).
struct SoftFallback {
  SearchBranch branch = SearchBranch::Vector;
  friend bool operator==(const SoftFallback&, const SoftFallback&) = default;
};

// Counters of the graph arm's seeding; all zero/false when the arm did not run.
struct GraphFrontierStats {
  uint32_t seeds = 0;
  uint32_t hydrated_seeds = 0;
  uint32_t graph_hits = 0;
  bool frontier_started = false;
  friend bool operator==(const GraphFrontierStats&, const GraphFrontierStats&) = default;
};

struct SearchResult {
  std::vector<SearchHit> results;
  std::optional<Explanation> explanation;
  uint64_t projection_cursor = 0;
  std::optional<SoftFallback> soft_fallback;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

}  // namespace korvane
