// engine/search/: hybrid search: requests and replies, the vector, lexical and graph arms,
// filters, fusion, rerank, explanations, projected-text search, expansion and query
// telemetry. It reads through read/, projection/ and store/; it never writes.
//
// The search executor: what a reader thread runs for one search request. One read
// snapshot for the vector and lexical arms (with the metadata filter), then fusion, the
// optional graph arm in a snapshot of its own, the reweights, the rerank step, the cut to
// the limit and the optional explanation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/read_view.h"
#include "engine/read/reader_pool.h"
#include "engine/search/query_vector_slot.h"
#include "engine/search/search_filter.h"
#include "engine/search/search_reply.h"
#include "platform/process/environment.h"

namespace korvane {

// The parameter record of one search request.
struct SearchParams {
  std::optional<uint64_t> fts_limit;  // node lexical row limit: 100 for text-only searches
  ReadView view;
  std::string fts_query;  // the compiled match expression
  // Its quoted phrases; past kMaxRankedPhrases of them the arms rank with the most
  // selective ones (empty: fts_query is used as it stands).
  std::vector<std::string> fts_phrases;
  // The query's vector, which the caller embeds while the full-text arms run (none
  // without an embedder): they read as for a search with a vector, and read again as
  // without one when the slot holds nothing. With `centre_on_pinned_mean` (the default embedder) its sign bits are taken
  // after the mean pinned on the snapshot, of `dimension` floats, is subtracted.
  std::shared_ptr<QueryVectorSlot> pending_vector;
  bool centre_on_pinned_mean = false;
  uint32_t dimension = 0;
  std::string query;  // as the caller passed it
  uint64_t limit = 10;
  uint64_t candidate_size = 10;
  std::optional<SearchFilter> filter;
  uint64_t rerank_depth = 0;
  double alpha = 0.3;
  uint64_t pool_n = 0;
  bool recency = false;
  bool importance = false;
  bool dense_only = false;
  bool use_graph_arm = false;
  bool explain = false;
  // The node lexical row limit of the tuning switches (perf_search_limit_override).
  std::optional<uint64_t> perf_node_limit;
  // Where the cross-encoder's first load reads its settings (an empty environment when
  // none).
  std::shared_ptr<const process::Environment> environment;
};

// The head of distinct bodies each lexical arm of an unbounded hybrid search reads:
// max(kLexicalHeadMin, kLexicalHeadFactor x the fused hits the search can return).
inline constexpr uint64_t kLexicalHeadMin = 100;
inline constexpr uint64_t kLexicalHeadFactor = 10;

// The node lexical LIMIT override: with KORVANE_PERF_EXPERIMENTS present (any value),
// KORVANE_PERF_SEARCH_LIMIT when it is an unsigned 64-bit decimal ("+" allowed). Read from
// the open's copy of the environment.
std::optional<uint64_t> perf_search_limit_override(const process::Environment& environment);

SearchReaderResult<SearchTuple> read_search_in_tx(ReaderContext& ctx, const SearchParams& params);

}  // namespace korvane
