// The vector arm of a search, run inside the search's read snapshot when the search
// carries a query vector: one statement pre-selects 192 candidates by Hamming distance of
// the stored sign bits among the live rows (the vector table's live flag: superseded and
// inactive nodes' rows take no candidate place, however many versions an id has) with the
// metadata filter applied inside that k-nearest query, then
// rescores them by exact L2 distance to the raw query vector; the candidates are then
// hydrated, in distance order, from canonical_nodes or canonical_edges. When they hold
// fewer than `limit` distinct live bodies (many rows near the query share one body, or
// have gone stale), the pre-selection widens, up to the vector extension's largest k,
// and past that every vector row is ranked by exact L2 distance: the arm stops short of
// `limit` bodies only when the table has no more.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/search_filter.h"
#include "engine/search/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr uint64_t kVectorCandidates = 192;
inline constexpr uint64_t kVectorCandidatesMax = 4096;  // the vector extension's largest k

// The query's vectors as the table stores a vector: float32, little-endian (bound as
// blobs, so that no value goes through text).
struct VectorArmInput {
  std::span<const uint8_t> sign_bits_query;  // the centred vector (the raw one when none)
  std::span<const uint8_t> raw_query;
  const SearchFilter* filter = nullptr;
  uint64_t limit = 0;
  uint64_t candidate_size = 0;
  int64_t instant = 0;
  bool include_out_of_window = false;
};

// The k-nearest statement over the live rows: the filter's clauses (parameters from ?3 on, in the order
// source_type, kind, created_at, status, then each attribute column) inside the
// pre-selection of `candidates` rows, then the L2 rescoring cut at `final_limit`.
std::string build_vector_phase1_sql(const SearchFilter* filter, uint64_t final_limit,
                                    uint64_t candidates = kVectorCandidates);
// Every live vector row that passes the filter (the same clauses and parameters, ?1 unused),
// by exact L2 distance to ?2.
std::string build_vector_scan_sql(const SearchFilter* filter);

// Hits in ascending L2 distance up to `limit` distinct bodies, or every live one when the
// table holds fewer; stale candidates (superseded, inactive, erased, out of their window)
// are skipped. Preparing, binding or stepping the vector statements fails the search (a
// damaged vector table with CorruptionError); a candidate that cannot be hydrated is skipped.
sql::SqlResult<std::vector<SearchHit>> run_vector_arm(sql::Connection& connection, const VectorArmInput& input);

}  // namespace korvane
