/*
 * Maps each arm to its word and builds a SearchHit whose id and id space come from
 * derive_stable_id over the row's logical id and body; every other field is taken over as given.
 */
#include "engine/search/search_hit.h"

namespace korvane {

std::string_view search_branch_word(SearchBranch branch) {
  switch (branch) {
    case SearchBranch::Vector: return "vector";
    case SearchBranch::Text: return "text";
    case SearchBranch::TextEdge: return "text_edge";
    case SearchBranch::GraphArm: return "graph_arm";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a raw byte; such a
  // value reads as "text".
  return "text";
}

SearchHit make_search_hit(const std::optional<std::string>& logical_id, std::string kind, std::string body,
                          std::optional<std::string> source_id, uint64_t write_cursor, double score,
                          SearchBranch branch) {
  StableId id = derive_stable_id(logical_id, body);
  SearchHit hit;
  hit.id = std::move(id.value);
  hit.id_space = id.space;
  hit.kind = std::move(kind);
  hit.body = std::move(body);
  hit.source_id = std::move(source_id);
  hit.write_cursor = write_cursor;
  hit.score = score;
  hit.branch = branch;
  return hit;
}

}  // namespace korvane
