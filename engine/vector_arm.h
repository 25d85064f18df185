// The vector arm's place in a search: the executor calls it, inside the search's read
// snapshot, only when the search carries a query vector. Its statement (sign-bit
// pre-selection, exact L2 rescoring, hydration of the candidates) belongs to the vector
// index work; until that lands the arm contributes no hits.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/search_filter.h"
#include "engine/search_hit.h"
#include "platform/sqlite/connection.h"

namespace korvane {

struct VectorArmInput {
  std::string_view sign_bits_query_json;  // the centred vector (the raw one when none)
  std::string_view raw_query_json;
  const SearchFilter* filter = nullptr;
  uint64_t limit = 0;
  uint64_t candidate_size = 0;
  int64_t instant = 0;
  bool include_out_of_window = false;
};

// At most `limit` hits in ascending L2 distance; an error fails the search.
sql::SqlResult<std::vector<SearchHit>> run_vector_arm(sql::Connection& connection, const VectorArmInput& input);

}  // namespace korvane
