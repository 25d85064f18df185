#include "py/search_records.h"

#include "py/read_records.h"

namespace korvane::py {

const RecordClass kPySearchResult{"korvane._korvane.SearchResult",
                                  nullptr,
                                  {"projection_cursor", "soft_fallback", "results", "explanation"}};

const RecordClass kPyQueryTrace{
    "korvane._korvane.QueryTrace",
    "The query-level retrieval trace, the mirror of the engine's QueryTrace; new fields are only ever appended.",
    {"query_chars", "k", "rerank_depth", "pool_n", "alpha", "use_graph_arm", "recency", "embedder_id", "ce_active",
     "vector_hits", "text_hits", "graph_hits", "dropped_edge_hits"}};

const RecordClass kPyPerHitExplain{
    "korvane._korvane.PerHitExplain",
    "The per-hit provenance and score breakdown, the mirror of the engine's PerHitExplain. Its id is the hit's "
    "engine-internal write cursor, not the typed SearchHit.id, so a PerHitExplain is matched to its SearchHit by "
    "position (one to one, same order); its arm is the same lowercase word as SearchHit.branch.",
    {"id", "arm", "vector_rank", "text_rank", "graph_rank", "fused_score", "ce_score", "blended", "importance",
     "confidence"}};

const RecordClass kPyExplanation{
    "korvane._korvane.Explanation",
    "The explanation sidecar, the mirror of the engine's Explanation: one query-level QueryTrace and a per-hit "
    "breakdown parallel to, and in the same order as, SearchResult.results.",
    {"trace", "per_hit"}};

const RecordClass kPyExpandedNode{"korvane._korvane.ExpandedNode", "One expanded node entry of a SearchExpandResult.",
                                  {"node", "hop_count"}};

const RecordClass kPySearchExpandResult{
    "korvane._korvane.SearchExpandResult",
    "The result of search_expand: search_hits carries the fused hits of the search itself; expanded lists the nodes "
    "reachable by graph traversal that are not among search_hits; all_logical_ids is the deduplicated union.",
    {"search_hits", "expanded", "all_logical_ids"}};

namespace {

RecordValue text(std::string_view value) { return RecordValue(std::string(value)); }

template <class T>
RecordValue optional_value(const std::optional<T>& value) {
  return value ? RecordValue(*value) : RecordValue();
}

RecordValue optional_u32(const std::optional<uint32_t>& value) {
  return value ? RecordValue(static_cast<uint64_t>(*value)) : RecordValue();
}

RecordValue u64(uint64_t value) { return RecordValue(value); }

RecordValue trace_value(const QueryTrace& t) {
  return NestedRecord{&kPyQueryTrace,
                      {u64(t.query_chars), u64(t.k), u64(t.rerank_depth), u64(t.pool_n), RecordValue(t.alpha),
                       RecordValue(t.use_graph_arm), RecordValue(t.recency), text(t.embedder_id),
                       RecordValue(t.ce_active), u64(t.vector_hits), u64(t.text_hits), u64(t.graph_hits),
                       u64(t.dropped_edge_hits)}};
}

RecordValue per_hit_value(const PerHitExplain& e) {
  return NestedRecord{&kPyPerHitExplain,
                      {u64(e.id), text(search_branch_word(e.arm)), optional_u32(e.vector_rank),
                       optional_u32(e.text_rank), optional_u32(e.graph_rank), RecordValue(e.fused_score),
                       optional_value(e.ce_score), RecordValue(e.blended), optional_value(e.importance),
                       optional_value(e.confidence)}};
}

RecordValue explanation_value(const Explanation& explanation) {
  RecordList per_hit;
  for (const PerHitExplain& e : explanation.per_hit) per_hit.items.push_back(per_hit_value(e));
  return NestedRecord{&kPyExplanation, {trace_value(explanation.trace), std::move(per_hit)}};
}

RecordList hit_list(const std::vector<SearchHit>& hits) {
  RecordList list;
  for (const SearchHit& hit : hits) list.items.push_back(search_hit_value(hit));
  return list;
}

}  // namespace

PyObject* search_result_to_py(const SearchResult& result) {
  return make_record(kPySearchResult,
                     {u64(result.projection_cursor),
                      result.soft_fallback ? soft_fallback_value(*result.soft_fallback) : RecordValue(),
                      hit_list(result.results),
                      result.explanation ? explanation_value(*result.explanation) : RecordValue()});
}

PyObject* search_expand_result_to_py(const SearchExpandResult& result) {
  RecordList expanded;
  for (const ExpandedNode& e : result.expanded) {
    expanded.items.push_back(
        NestedRecord{&kPyExpandedNode, {node_record_value(e.node), u64(e.hop_count)}});
  }
  RecordList ids;
  for (const std::string& id : result.all_logical_ids) ids.items.push_back(text(id));
  return make_record(kPySearchExpandResult, {hit_list(result.search_hits), std::move(expanded), std::move(ids)});
}

}  // namespace korvane::py
