/*
 * Turns the engine's search answers into Python record objects. Each RecordClass below pairs a
 * Python class name and docstring with an ordered list of field names and docs. The builders
 * further down hand make_record or NestedRecord a value list in exactly that field order, so a
 * field's place in the class and its value's place in the list must move together. An explanation
 * nests one QueryTrace record and one PerHitExplain record per hit, and every hit list keeps the
 * engine's order. search_result_to_py and search_expand_result_to_py are the two entry points and
 * return new objects.
 */
#include "py/search_records.h"

#include "py/read_records.h"

namespace korvane::py {

// The field order here is the order search_result_to_py fills: cursor, fallback, hits,
// explanation.
const RecordClass kPySearchResult{
    "korvane._korvane.SearchResult",
    "The answer of a search: Engine.search, Engine.search_text_only and\n"
    "Engine.search_projected_text return one.",
    {{"projection_cursor", "An int: the projection cursor the search's snapshot saw (rows written up to\n"
                           "it had their derived rows, vectors included, in place)."},
     {"soft_fallback", "A SoftFallback or None: set when an arm answered degraded (rows still wait\n"
                       "for their embedding)."},
     {"results", "A list of SearchHit, best first, at most the search's limit."},
     {"explanation", "An Explanation, or None unless the search was called with explain=True."}}};

// The thirteen fields line up one for one with the values trace_value lists, so adding a field
// means adding its value at the same place there.
const RecordClass kPyQueryTrace{
    "korvane._korvane.QueryTrace",
    "The query-level retrieval trace, the mirror of the engine's QueryTrace; new fields are only ever appended.\n\n"
    "Explanation.trace of a search called with explain=True: what was asked and what\n"
    "each arm found before fusion.",
    {{"query_chars", "An int: the number of characters of the query, as passed."},
     {"k", "An int: the search's limit."},
     {"rerank_depth", "An int: the rerank_depth asked for (0: no rerank)."},
     {"pool_n", "An int: the rerank pool size asked for (pool_n; rerank_depth by default)."},
     {"alpha", "A float: the cross-encoder's weight in the blend, as asked for."},
     {"use_graph_arm", "A bool: whether the graph arm was asked for."},
     {"recency", "A bool: whether recency weighting was applied (always False)."},
     {"embedder_id", "A str: the engine's embedder as \"name@revision (dim=N)\"."},
     {"ce_active", "A bool: True when the cross-encoder scored at least one hit."},
     {"vector_hits", "An int: hits of the vector arm before fusion (0 when it did not run)."},
     {"text_hits", "An int: hits of the full-text arm (node and edge bodies) before fusion."},
     {"graph_hits", "An int: hits of the graph arm before fusion (0 when it did not run)."},
     {"dropped_edge_hits", "An int: edge-body hits that the attributes filter removed."}}};

// Its ten fields follow the value order of per_hit_value; the three ranks and the three optional
// floats become None through optional_u32 and optional_value when the engine has no value.
const RecordClass kPyPerHitExplain{
    "korvane._korvane.PerHitExplain",
    "The per-hit provenance and score breakdown, the mirror of the engine's PerHitExplain. Its id is the hit's "
    "engine-internal write cursor, not the typed SearchHit.id, so a PerHitExplain is matched to its SearchHit by "
    "position (one to one, same order); its arm is the same lowercase word as SearchHit.branch.\n\n"
    "An item of Explanation.per_hit. Ranks count from 0; None means the hit's body\n"
    "was not in that arm's list (or the value is unknown), never zero.",
    {{"id", "An int: the hit's write cursor (the id that record_feedback takes)."},
     {"arm", "A str: the arm that found the hit, as SearchHit.branch."},
     {"vector_rank", "An int or None: the hit's place in the vector arm's list."},
     {"text_rank", "An int or None: the hit's place in the full-text arm's list."},
     {"graph_rank", "An int or None: the hit's place in the graph arm's list."},
     {"fused_score", "A float: the hit's score after fusion, before any rerank."},
     {"ce_score", "A float or None: the cross-encoder's probability, for a reranked hit."},
     {"blended", "A float: the hit's final score, as SearchHit.score."},
     {"importance", "A float or None: the node importance applied to the hit."},
     {"confidence", "A float or None: the edge confidence applied to the hit."}}};

// Two fields, which explanation_value fills as the trace record and then the per-hit list.
const RecordClass kPyExplanation{
    "korvane._korvane.Explanation",
    "The explanation sidecar, the mirror of the engine's Explanation: one query-level QueryTrace and a per-hit "
    "breakdown parallel to, and in the same order as, SearchResult.results.\n\n"
    "SearchResult.explanation of a search called with explain=True.",
    {{"trace", "A QueryTrace: the query and what each arm found."},
     {"per_hit", "A list of PerHitExplain, one per hit of SearchResult.results, in the same\n"
                 "order."}}};

// Built inline in search_expand_result_to_py from the node's record value and its hop count.
const RecordClass kPyExpandedNode{
    "korvane._korvane.ExpandedNode",
    "One expanded node entry of a SearchExpandResult.\n\n"
    "An item of SearchExpandResult.expanded: a node reached over edges from the\n"
    "search's hits.",
    {{"node", "A NodeRecord: the node reached."},
     {"hop_count", "An int: the fewest edges walked to reach it (1 to the depth asked for)."}}};

// Filled by search_expand_result_to_py in this field order: hits, expanded nodes, ids.
const RecordClass kPySearchExpandResult{
    "korvane._korvane.SearchExpandResult",
    "The result of search_expand: search_hits carries the fused hits of the search itself; expanded lists the nodes "
    "reachable by graph traversal that are not among search_hits; all_logical_ids is the deduplicated union.",
    {{"search_hits", "A list of SearchHit: the hits of the search, best first."},
     {"expanded", "A list of ExpandedNode: the nodes reached over edges that are not among the\n"
                  "hits."},
     {"all_logical_ids", "A list of str: the logical ids of both, each once."}}};

namespace {

// Copies the view into an owned std::string, so the record value holds its own characters.
RecordValue text(std::string_view value) { return RecordValue(std::string(value)); }

// An empty optional becomes the default RecordValue, the None that the field docs describe; a
// present value is wrapped as it is.
template <class T>
RecordValue optional_value(const std::optional<T>& value) {
  return value ? RecordValue(*value) : RecordValue();
}

// Ranks are uint32_t in the engine; widening them to uint64_t gives them the same form that u64
// gives every other count, and an empty rank becomes None, not 0.
RecordValue optional_u32(const std::optional<uint32_t>& value) {
  return value ? RecordValue(static_cast<uint64_t>(*value)) : RecordValue();
}

RecordValue u64(uint64_t value) { return RecordValue(value); }

// The values follow kPyQueryTrace's field order exactly: counts go through u64, while alpha, the
// flags and the embedder text go through their own forms.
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

// Per-hit entries keep the engine's order, which is what lets a PerHitExplain be paired with its
// SearchHit by position.
RecordValue explanation_value(const Explanation& explanation) {
  RecordList per_hit;
  for (const PerHitExplain& e : explanation.per_hit) per_hit.items.push_back(per_hit_value(e));
  return NestedRecord{&kPyExplanation, {trace_value(explanation.trace), std::move(per_hit)}};
}

// Makes one search_hit_value per hit, in the given order, so best-first stays best-first.
RecordList hit_list(const std::vector<SearchHit>& hits) {
  RecordList list;
  for (const SearchHit& hit : hits) list.items.push_back(search_hit_value(hit));
  return list;
}

}  // namespace

// soft_fallback and explanation are optional in the engine's answer; each absent one becomes None,
// and each present one is converted by its own builder.
PyObject* search_result_to_py(const SearchResult& result) {
  return make_record(kPySearchResult,
                     {u64(result.projection_cursor),
                      result.soft_fallback ? soft_fallback_value(*result.soft_fallback) : RecordValue(),
                      hit_list(result.results),
                      result.explanation ? explanation_value(*result.explanation) : RecordValue()});
}

// Each ExpandedNode becomes a nested record of its node record and hop count; the logical ids are
// then copied as texts, in their order.
PyObject* search_expand_result_to_py(const SearchExpandResult& result) {
  RecordList expanded;
  for (const ExpandedNode& e : result.expanded) {
    expanded.items.push_back(
        NestedRecord{&kPyExpandedNode, {node_record_value(e.node), u64(e.hop_count)}});
  }
  RecordList ids;
  for (const std::string& id : result.all_logical_ids) ids.items.push_back(text(id));
  // The hits go through the same hit_list as SearchResult.results, so search_hits has the same
  // form.
  return make_record(kPySearchExpandResult, {hit_list(result.search_hits), std::move(expanded), std::move(ids)});
}

}  // namespace korvane::py
