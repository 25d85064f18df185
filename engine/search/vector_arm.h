// The vector arm of a search, run inside the search's read snapshot when the search
// carries a query vector: one statement pre-selects 192 candidates by Hamming distance of
// the stored sign bits (the metadata filter applied inside that k-nearest query), then
// rescores them by exact L2 distance to the raw query vector; the candidates are then
// hydrated, in distance order, from canonical_nodes or canonical_edges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/search_filter.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr uint64_t kVectorCandidates = 192;

struct VectorArmInput {
  std::string_view sign_bits_query_json;  // the centred vector (the raw one when none)
  std::string_view raw_query_json;
  const SearchFilter* filter = nullptr;
  uint64_t limit = 0;
  uint64_t candidate_size = 0;
  int64_t instant = 0;
  bool include_out_of_window = false;
};

// The k-nearest statement: the filter's clauses (parameters from ?3 on, in the order
// source_type, kind, created_at, status, then each attribute column) inside the
// pre-selection, then the L2 rescoring cut at `final_limit`.
std::string build_vector_phase1_sql(const SearchFilter* filter, uint64_t final_limit);

// At most `limit` hits in ascending L2 distance; stale candidates (superseded,
// inactive, erased, out of their window) are skipped. Preparing or binding fails the
// search; a candidate that cannot be read or hydrated is skipped.
sql::SqlResult<std::vector<SearchHit>> run_vector_arm(sql::Connection& connection, const VectorArmInput& input);

}  // namespace korvane
