// The engine's search expansion: a search followed by an expansion over the edges around
// its hits, in a snapshot of its own.
#include "engine/engine.h"
#include "engine/search/search_expansion.h"
#include "engine/search/search_request.h"

namespace korvane {

Result<SearchExpandResult> Engine::search_expand_with_limit(std::string_view query, const SearchFilter* filter,
                                                            uint32_t depth, uint64_t limit,
                                                            const time::Interruption& interruption) {
  // The limit is checked before the closing flag, so a limit out of range reports an invalid
  // argument even while the engine is closing; a limit of 0, for example, fails here.
  if (limit < 1 || limit > kMaxSearchLimit) {
    return fail(EngineError::invalid_argument("search result limit must be an integer in 1..=" +
                                              std::to_string(kMaxSearchLimit) + "; got " + std::to_string(limit)));
  }
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // A depth above 3 is refused before any search runs, so nothing is read for a request that would
  // fail anyway.
  if (depth > 3) {
    return fail(EngineError::invalid_argument("traversal depth " + std::to_string(depth) +
                                              " exceeds the SDK ceiling of 3"));
  }
  // Only the query, filter and limit come from the caller; the rerank depth, alpha and pool size
  // are fixed for every expansion.
  HybridSearchRequest request;
  request.query = std::string(query);
  if (filter != nullptr) request.filter = *filter;
  request.rerank_depth = 0;
  request.alpha = 0.3;
  request.pool_n = 0;
  request.limit = limit;
  auto searched = search_inner_with_stats(request, interruption);
  if (!searched) return std::unexpected(searched.error());
  std::vector<SearchHit> hits = std::move(searched->first.results);
  // With no hits there is nothing to expand around, so no reader is dispatched and the result is
  // empty.
  if (hits.empty()) return SearchExpandResult{};
  auto answer = dispatch_to_reader<sql::SqlResult<SearchExpandResult>>(
      [hits = std::move(hits), depth](ReaderContext& ctx) -> sql::SqlResult<SearchExpandResult> {
        auto tx = begin_attributed_reader_tx(ctx);
        if (!tx) return std::unexpected(tx.error());
        return read_search_expand(ctx.connection, hits, depth);
      },
      interruption);
  // There are two layers of failure: dispatching to a reader can fail on its own, and a storage
  // error from inside the lambda is mapped through read_storage_failure.
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return fail(read_storage_failure(answer->error()));
  return std::move(**answer);
}

}  // namespace korvane
