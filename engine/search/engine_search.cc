// The engine's search entry points: argument and state checks, query compilation and
// embedding on the caller's thread, one request to a reader thread, and for hybrid
// searches the lifecycle events, the query counter and the telemetry record.
#include <algorithm>
#include <chrono>
#include <functional>

#include "engine/projection/embedder_profile.h"
#include "engine/engine.h"
#include "engine/search/projected_text_search.h"
#include "engine/search/search_executor.h"
#include "engine/search/search_explanation_builder.h"
#include "engine/search/search_request.h"
#include "platform/text/utf8.h"
#include "query/text_query.h"

namespace korvane {

namespace {

using lifecycle::EventPhase;
using lifecycle::EventSource;
using lifecycle::EventSurface;
using lifecycle::LifecycleEvent;


Result<void> check_limit(uint64_t limit) {
  // Zero is refused along with anything above kMaxSearchLimit.
  if (limit >= 1 && limit <= kMaxSearchLimit) return {};
  return fail(EngineError::invalid_argument("search result limit must be an integer in 1..=" +
                                            std::to_string(kMaxSearchLimit) + "; got " + std::to_string(limit)));
}

Result<void> check_search_view(const ReadView& view) {
  if (!view.include_superseded && !view.include_inactive) return {};
  // Names whichever history flags are set; only the validity axis of the view passes.
  const std::string which = view.include_superseded && view.include_inactive ? "include_superseded + include_inactive"
                            : view.include_superseded                       ? "include_superseded"
                                                                            : "include_inactive";
  return fail(EngineError::invalid_argument(
      "ReadView." + which +
      " is not supported on the search path; search hydrates from projection indexes that are not version-complete, "
      "so only the validity axis (valid_as_of / include_out_of_window) is honoured. Use read_list for history."));
}

// A query past the size limit is refused first (compiling and matching it would hold a
// reader for long); then a blank query, and text the engine cannot hand to SQLite as a
// string (ill-formed UTF-8, an embedded NUL).
Result<void> check_query(std::string_view query) {
  if (query.size() > kMaxSearchQueryBytes) {
    return fail(EngineError::invalid_argument("search query must be at most " + std::to_string(kMaxSearchQueryBytes) +
                                              " bytes; got " + std::to_string(query.size())));
  }
  // The checks run in this order and report only the first that fails: "  " passes the UTF-8 and
  // NUL checks and is refused as blank.
  const char* refusal = !text::is_valid_utf8(query)                  ? "search query is not well-formed UTF-8"
                        : query.find('\0') != std::string_view::npos ? "search query holds a NUL byte"
                        : text::is_blank(query) ? "search query is blank (empty or only white space)"
                                                : nullptr;
  if (refusal != nullptr) return fail(EngineError::with_detail(ErrorCode::WriteValidationError, refusal));
  return {};
}

// The engine's failure for a reader's search error.
EngineError translate(const Engine& engine, SearchReaderError error) {
  // SQLite errors go through the engine's storage-failure mapping, a refused filter keeps its
  // message, and the remaining alternative is taken as the device-policy refusal.
  if (auto* sqlite = std::get_if<sql::SqliteError>(&error.error)) return engine.read_storage_failure(*sqlite);
  if (auto* refused = std::get_if<SearchReaderError::InvalidFilter>(&error.error)) {
    return EngineError::invalid_filter(std::move(refused->message));
  }
  return EngineError::reranker_device_policy(std::get<RerankerDevicePolicyError>(std::move(error.error)));
}

std::string embedder_id(const EmbedderIdentity& identity) {
  // For name m, revision r1 and dimension 384 this gives "m@r1 (dim=384)".
  return identity.name + "@" + identity.revision + " (dim=" + std::to_string(identity.dimension) + ")";
}

}  // namespace

Result<SearchResult> Engine::search_reranked_view_with_limit(const HybridSearchRequest& request,
                                                             const time::Interruption& interruption) {
  // The limit is checked only on this path; search_reranked_with_explain does not check it.
  if (auto ok = check_limit(request.limit); !ok) return std::unexpected(ok.error());
  return search_reranked_with_explain(request, interruption);
}

Result<SearchResult> Engine::search_reranked_with_explain(const HybridSearchRequest& request,
                                                          const time::Interruption& interruption) {
  // A refused view returns before the Started event, so it produces no lifecycle events, counters
  // or telemetry.
  if (auto ok = check_search_view(request.view); !ok) return std::unexpected(ok.error());
  subscribers_->dispatch(LifecycleEvent{std::nullopt, EventSurface::Query, EventPhase::Started, EventSource::Engine});
  const auto start = std::chrono::steady_clock::now();
  // From before the read until the query record: the ids an erasure redacts meanwhile are
  // left out of the record.
  const TelemetrySink::QueryPass in_flight = telemetry_.begin_query();
  auto outcome = search_inner_with_stats(request, interruption);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Negative durations count as 0; Slow is sent when the time is strictly above the threshold, for
  // failed and successful searches alike.
  if (static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0)) > slow_threshold_ms_->load()) {
    subscribers_->dispatch(LifecycleEvent{std::nullopt, EventSurface::Query, EventPhase::Slow, EventSource::Engine});
  }
  if (!outcome) {
    // A failure counts its error code and sends Failed on both the Query and Error surfaces; the
    // query counter is not advanced.
    const std::string_view code = outcome.error().code_name();
    counters_.record_error(code);
    subscribers_->dispatch(LifecycleEvent{code, EventSurface::Query, EventPhase::Failed, EventSource::Engine});
    subscribers_->dispatch(LifecycleEvent{code, EventSurface::Error, EventPhase::Failed, EventSource::Engine});
    return std::unexpected(std::move(outcome.error()));
  }
  counters_.queries.fetch_add(1);
  SearchResult& result = outcome->first;
  // Each telemetry hit carries the write cursor, the branch word and the stable id; in_flight lets
  // the record leave out ids erased during the read.
  if (telemetry_.enabled()) {
    std::vector<TelemetryHit> hits;
    hits.reserve(result.results.size());
    for (const SearchHit& hit : result.results) {
      hits.push_back(TelemetryHit{hit.write_cursor, std::string(search_branch_word(hit.branch)), hit.stable_id_text()});
    }
    telemetry_.record_query(count_scalar_values(request.query), std::move(hits), &in_flight);
  }
  subscribers_->dispatch(LifecycleEvent{std::nullopt, EventSurface::Query, EventPhase::Finished, EventSource::Engine});
  return std::move(result);
}

Result<std::pair<SearchResult, GraphFrontierStats>> Engine::search_inner_with_stats(
    const HybridSearchRequest& request, const time::Interruption& interruption) {
  // Closing and a disabled vector arm are refused before the query is checked, so any query is
  // refused while dense search is disabled, and each such refusal is counted.
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (dense_disabled_.load()) {
    vector_equivalence_refusals_.fetch_add(1);
    auto reason = dense_disabled_reason();
    return fail(EngineError::vector_equivalence_mismatch(
        reason.value_or("open-time #5 vector-equivalence self-check failed")));
  }
  if (auto ok = check_query(request.query); !ok) return std::unexpected(ok.error());

  SearchParams params;
  params.view = request.view;
  // The query's phrases are extracted once and joined into the full-text expression the arms run.
  params.fts_phrases = query::text_query_phrases(request.query);
  params.fts_query = query::join_query_phrases(params.fts_phrases);
  params.query = request.query;
  params.limit = request.limit;
  // The candidate pool never falls below kMinCandidateCount, even for a limit of 1.
  params.candidate_size = std::max(request.limit, kMinCandidateCount);
  params.filter = request.filter;
  params.rerank_depth = request.rerank_depth;
  params.alpha = request.alpha;
  params.pool_n = request.pool_n;
  params.use_graph_arm = request.use_graph_arm;
  params.explain = request.explain;
  params.perf_node_limit = perf_search_limit_;
  // An environment is passed only when reranking will run, the request's own preferred over the
  // engine's.
  if (request.rerank_depth != 0) params.environment = request.environment ? request.environment : environment_;

  // The query is embedded on this thread while a reader runs the full-text arms; the
  // reader takes the vector for the vector arm (a failure to embed drops that arm).
  std::optional<QueryVectorFiller> filler;
  std::function<void()> embed_query;
  if (embedder_) {
    // The slot is shared: the filler on this side fills it, the reader takes it through
    // pending_vector. Without an embedder, pending_vector stays unset and embed_query empty.
    auto slot = std::make_shared<QueryVectorSlot>();
    filler.emplace(slot);
    params.pending_vector = std::move(slot);
    params.centre_on_pinned_mean = is_default_embedder(identity_);
    params.dimension = identity_.dimension;
    embed_query = [&] {
      auto embedded = embedder_->embed(request.query);
      // A failed embedding fills the slot with nothing, which drops the vector arm.
      filler->fill(embedded ? std::optional<std::vector<float>>(std::move(*embedded)) : std::nullopt);
    };
  }

  // params are moved into the reader task; a failure of the dispatch itself is returned as is,
  // while a reader error is translated.
  auto answer = dispatch_to_reader<SearchReaderResult<SearchTuple>>(
      [params = std::move(params)](ReaderContext& ctx) { return read_search_in_tx(ctx, params); }, interruption,
      embed_query);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return fail(translate(*this, std::move(answer->error())));
  SearchTuple& tuple = **answer;
  SearchResult result;
  result.results = std::move(tuple.hits);
  result.explanation = std::move(tuple.explanation);
  result.projection_cursor = tuple.projection_cursor;
  result.soft_fallback = tuple.soft_fallback;
  // The embedder id is stamped only when an explanation was produced.
  if (result.explanation) result.explanation->trace.embedder_id = embedder_id(identity_);
  // The graph stats travel beside the result; search_reranked_with_explain keeps only the result.
  return std::pair<SearchResult, GraphFrontierStats>{std::move(result), tuple.graph_stats};
}

Result<SearchResult> Engine::search_text_only_view_with_limit(std::string_view query, const ReadView& view,
                                                              uint64_t limit, const time::Interruption& interruption) {
  // Checks limit, closing, view and query in that order, without the disabled-vector check,
  // embedding, lifecycle events, counters or telemetry.
  if (auto ok = check_limit(limit); !ok) return std::unexpected(ok.error());
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (auto ok = check_search_view(view); !ok) return std::unexpected(ok.error());
  if (auto ok = check_query(query); !ok) return std::unexpected(ok.error());
  SearchParams params;
  // The text-only path caps the full-text arm at kTextOnlyFtsLimit; the rerank fields keep their
  // defaults.
  params.fts_limit = kTextOnlyFtsLimit;
  params.view = view;
  params.fts_phrases = query::text_query_phrases(query);
  params.fts_query = query::join_query_phrases(params.fts_phrases);
  params.query = std::string(query);
  params.limit = limit;
  params.candidate_size = std::max(limit, kMinCandidateCount);
  auto answer = dispatch_to_reader<SearchReaderResult<SearchTuple>>(
      [params = std::move(params)](ReaderContext& ctx) { return read_search_in_tx(ctx, params); }, interruption);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return fail(translate(*this, std::move(answer->error())));
  SearchResult result;
  result.results = std::move((*answer)->hits);
  result.projection_cursor = (*answer)->projection_cursor;
  result.soft_fallback = (*answer)->soft_fallback;
  return result;
}

Result<SearchResult> Engine::search_projected_text_with_limit(std::string_view query, std::string_view name,
                                                              const SearchFilter* filter, const ReadView& view,
                                                              uint64_t limit, const time::Interruption& interruption) {
  if (auto ok = check_limit(limit); !ok) return std::unexpected(ok.error());
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  if (auto ok = check_search_view(view); !ok) return std::unexpected(ok.error());
  if (auto ok = check_query(query); !ok) return std::unexpected(ok.error());
  std::optional<SearchFilter> owned_filter;
  // The filter is copied so the reader task owns it, not the caller's pointer; the query and name
  // are copied into the task too.
  if (filter != nullptr) owned_filter = *filter;
  auto answer = dispatch_to_reader<SearchReaderResult<SearchResult>>(
      [query = std::string(query), name = std::string(name), owned_filter, view, limit](ReaderContext& ctx) {
        return read_projected_text_search(ctx, query, name, owned_filter ? &*owned_filter : nullptr, view, limit);
      },
      interruption);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return fail(translate(*this, std::move(answer->error())));
  return std::move(**answer);
}

}  // namespace korvane
