#include "engine/search/search_executor.h"

#include <limits>
#include <unordered_set>

#include "engine/projection/embedder_profile.h"
#include "engine/projection/vector_bytes.h"
#include "engine/search/graph_arm.h"
#include "engine/search/lexical_arms.h"
#include "engine/projection/projection_cursor.h"
#include "engine/search/rank_fusion.h"
#include "engine/search/search_explanation_builder.h"
#include "engine/search/search_rerank.h"
#include "engine/search/selective_query.h"
#include "engine/search/soft_fallback.h"
#include "engine/search/vector_arm.h"
#include "platform/sqlite/progress_guard.h"
#include "platform/sqlite/snapshot.h"
#include "platform/text/decimal.h"
#include "query/text_query.h"

namespace korvane {

namespace {

std::unexpected<SearchReaderError> sqlite_failure(sql::SqliteError error) {
  return std::unexpected(SearchReaderError{std::move(error)});
}

uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }

// The arms that read the first snapshot.
struct ArmLists {
  std::vector<SearchHit> vector_hits;
  std::vector<SearchHit> text_hits;
  uint32_t dropped_edge_hits = 0;
  std::optional<SoftFallback> soft_fallback;
  uint64_t projection_cursor = 0;
  bool lexical_heads = false;  // the lexical lists are heads the graph arm must look past
  std::string fts_query;       // the match expression every lexical statement ran
  std::vector<std::string> fts_phrases;  // its quoted phrases
};

// The phrases the arms rank with: a long query's most selective phrases, counted in the
// node and edge full-text tables on the snapshot.
std::vector<std::string> ranked_phrases(sql::Connection& conn, const SearchParams& p) {
  if (p.fts_phrases.size() <= kMaxRankedPhrases) return p.fts_phrases;
  static constexpr std::string_view kTables[] = {"search_index", "search_index_edges"};
  return selective_phrases(conn, p.fts_phrases, kTables);
}

// How many fused hits the search hands back, or reranks when that is more.
uint64_t fused_reach(const SearchParams& p) { return p.rerank_depth != 0 ? std::max(p.limit, p.pool_n) : p.limit; }

// How far each lexical arm reads.
//  - Text-only searches: the head of 100 distinct bodies, in both arms.
//  - Without a query vector: the node arm's head of `limit` distinct bodies; the edge arm
//    as far as the fused reach (every row with the graph arm, which then asks whether a
//    body matches the query at all, as below, so that it never brings back a match past
//    the node head).
//  - With a query vector: the head of max(100, 10 x reach) distinct bodies in both arms.
//    A body first met past that head scores at most 3/(31 + depth) in the lexical arm,
//    which (with at most 1/31 from the vector arm) cannot reach a fused top of up to 24
//    hits that the lexical arm's first rows fill; for wider reaches the head is ten times
//    the reach, and what it can miss is a share of at most 3/(31 + depth) in the score of
//    a vector hit. The graph arm, which returns no body of the whole fused list, then
//    asks whether a body matches the query at all (`probe_matches`). The node-arm row
//    limit of the perf override stands where it is set, and then the edge arm and the
//    graph arm read as without it.
struct LexicalPlan {
  LexicalReach node;
  std::optional<uint64_t> edge_bodies;
  bool probe_matches = false;
};

LexicalPlan lexical_plan(const SearchParams& p, bool with_vector) {
  if (p.fts_limit) return {{p.fts_limit, std::nullopt}, p.fts_limit};
  const uint64_t reach = fused_reach(p);
  if (!with_vector) {
    return {{p.limit, std::nullopt}, p.use_graph_arm ? std::nullopt : std::optional<uint64_t>(reach), p.use_graph_arm};
  }
  const uint64_t widest = std::numeric_limits<uint64_t>::max() / kLexicalHeadFactor;
  const uint64_t depth = reach > widest ? reach : std::max(kLexicalHeadMin, reach * kLexicalHeadFactor);
  if (p.perf_node_limit) {
    return {{std::nullopt, p.perf_node_limit}, p.use_graph_arm ? std::nullopt : std::optional<uint64_t>(depth)};
  }
  return {{depth, std::nullopt}, depth, p.use_graph_arm};
}

SearchReaderResult<std::vector<SearchHit>> node_hits(sql::Connection& conn, const SearchParams& p,
                                                     const LexicalInput& input, const LexicalReach& reach) {
  const SearchFilter* filter = p.filter ? &*p.filter : nullptr;
  HitAcceptor accept;
  if (filter != nullptr) {
    accept = [&conn, filter](const SearchHit& hit) {
      return text_hit_passes_filter(conn, hit.write_cursor, hit.kind, filter);
    };
  }
  // With a filter the cut comes after it: rows it refuses never take a place.
  auto hits = node_lexical_arm(conn, input, reach, accept);
  if (!hits) return sqlite_failure(hits.error());
  return std::move(*hits);
}

// Edge hits that pass the filter. With explain and attribute pairs, the edges refused by
// the attribute pairs alone are counted.
SearchReaderResult<void> edge_hits(sql::Connection& conn, const SearchParams& p, const LexicalInput& input,
                                   std::optional<uint64_t> bodies, ArmLists& arms) {
  const SearchFilter* filter = p.filter ? &*p.filter : nullptr;
  std::optional<SearchFilter> without_attributes;
  if (p.explain && filter != nullptr && !filter->attributes.empty()) without_attributes = filter->without_attributes();
  std::unordered_set<uint64_t> dropped;  // a row may be checked twice when the arm reads again
  HitAcceptor accept;
  if (filter != nullptr) {
    accept = [&](const SearchHit& hit) -> sql::SqlResult<bool> {
      auto passes = edge_fts_hit_passes_filter(conn, hit.write_cursor, hit.kind, filter);
      if (!passes || *passes || !without_attributes) return passes;
      auto passes_rest = edge_fts_hit_passes_filter(conn, hit.write_cursor, hit.kind, &*without_attributes);
      if (!passes_rest) return std::unexpected(passes_rest.error());
      if (*passes_rest) dropped.insert(hit.write_cursor);
      return false;
    };
  }
  auto hits = edge_lexical_arm(conn, input, bodies, accept);
  if (!hits) return sqlite_failure(hits.error());
  for (SearchHit& hit : *hits) arms.text_hits.push_back(std::move(hit));
  arms.dropped_edge_hits = static_cast<uint32_t>(std::min<size_t>(dropped.size(), std::numeric_limits<uint32_t>::max()));
  return {};
}

// The query's vector as the vector arm takes it: as embedded, and the one its sign bits
// are taken from (centred on the pinned mean, for the default embedder), as stored bytes.
struct QueryVectorBytes {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> sign_bits;
};

// The query's vector the caller embedded meanwhile (nothing when it has none). The
// pinned mean is read on `conn`'s snapshot.
SearchReaderResult<std::optional<QueryVectorBytes>> query_vector(sql::Connection& conn,
                                                                 const RequestCancellation* cancellation,
                                                                 const SearchParams& p) {
  std::optional<std::vector<float>> embedded = p.pending_vector->take(cancellation);
  if (!embedded) return std::nullopt;
  QueryVectorBytes bytes{encode_vector_bytes(*embedded), {}};
  if (p.centre_on_pinned_mean) {
    auto mean = load_pinned_mean(conn, p.dimension);
    if (!mean) return sqlite_failure(std::move(mean.error()));
    if (*mean) bytes.sign_bits = encode_vector_bytes(subtract_mean(*embedded, **mean));
  }
  if (bytes.sign_bits.empty()) bytes.sign_bits = bytes.raw;
  return bytes;
}

// The vector arm of one snapshot, as far as it went: its hits (and the soft fallback when
// it has none), or that the query has no vector.
struct VectorArmPart {
  bool no_vector = false;
  std::vector<SearchHit> hits;
  std::optional<SoftFallback> soft_fallback;
};

SearchReaderResult<void> vector_hits(sql::Connection& conn, const SearchParams& p, const QueryVectorBytes& vector,
                                     int64_t instant, std::string_view fts_query, VectorArmPart& arm) {
  VectorArmInput input;
  input.sign_bits_query = vector.sign_bits;
  input.raw_query = vector.raw;
  input.filter = p.filter ? &*p.filter : nullptr;
  input.limit = p.limit;
  input.candidate_size = p.candidate_size;
  input.instant = instant;
  input.include_out_of_window = p.view.include_out_of_window;
  auto hits = run_vector_arm(conn, input);
  if (!hits) return sqlite_failure(hits.error());
  arm.hits = std::move(*hits);
  if (arm.hits.empty()) arm.soft_fallback = check_soft_fallback(conn, fts_query);
  return {};
}

// Both full-text arms, as far as a search with or without a query vector reads them.
SearchReaderResult<void> lexical_hits(sql::Connection& conn, const SearchParams& p, const LexicalInput& input,
                                      bool with_vector, ArmLists& arms) {
  const LexicalPlan plan = lexical_plan(p, with_vector);
  auto nodes = node_hits(conn, p, input, plan.node);
  if (!nodes) return std::unexpected(nodes.error());
  arms.text_hits = std::move(*nodes);
  arms.dropped_edge_hits = 0;
  if (auto ok = edge_hits(conn, p, input, plan.edge_bodies, arms); !ok) return std::unexpected(ok.error());
  arms.lexical_heads = plan.probe_matches;
  return {};
}

// The vector arm on `conn`'s snapshot.
SearchReaderResult<VectorArmPart> vector_arm_part(sql::Connection& conn, const RequestCancellation* cancellation,
                                                  const SearchParams& p, int64_t instant, std::string_view fts_query) {
  VectorArmPart arm;
  auto vector = query_vector(conn, cancellation, p);
  if (!vector) return std::unexpected(vector.error());
  if (!*vector) {
    arm.no_vector = true;
    return arm;
  }
  if (auto ok = vector_hits(conn, p, **vector, instant, fts_query, arm); !ok) return std::unexpected(ok.error());
  return arm;
}

// What the vector arm on the reader's second connection came to: nothing when that
// connection could not read the reader's snapshot.
struct VectorArmSide {
  std::optional<SearchReaderResult<VectorArmPart>> result;
};

// The vector arm as a piece for the reader's second connection: a read transaction on
// `snapshot`, stopped as the reader's statements are when the caller gives up.
std::function<void(sql::Connection&)> vector_arm_beside(sql::Snapshot snapshot, const SearchParams& p,
                                                        const RequestCancellation* cancellation, int64_t instant,
                                                        std::string_view fts_query, VectorArmSide& side) {
  auto shared = std::make_shared<sql::Snapshot>(std::move(snapshot));
  return [shared, &p, cancellation, instant, fts_query, &side](sql::Connection& second) {
    const sql::ProgressGuard stop(second, [cancellation] { return cancellation != nullptr && cancellation->cancelled(); });
    auto tx = sql::Transaction::begin(second, "BEGIN DEFERRED");
    if (!tx || !shared->open_on(second)) return;  // the reader reads the arm itself
    auto arm = vector_arm_part(second, cancellation, p, instant, fts_query);
    if (arm) {
      if (auto committed = tx->commit(); !committed) {
        side.result = sqlite_failure(committed.error());
        return;
      }
    }
    side.result = std::move(arm);
  };
}

// Steps 2 to 10: the first snapshot.
SearchReaderResult<ArmLists> run_first_snapshot(ReaderContext& ctx, const SearchParams& p, int64_t instant) {
  auto tx = begin_attributed_reader_tx(ctx);
  if (!tx) return sqlite_failure(tx.error());
  sql::Connection& conn = ctx.connection;
  ArmLists arms;
  auto cursor = load_projection_cursor(conn);
  if (!cursor) return sqlite_failure(cursor.error());
  arms.projection_cursor = *cursor;
  if (p.filter) {
    auto valid = validate_filter_attributes_on_snapshot(conn, p.filter->attributes);
    if (!valid) {
      if (auto* refusal = std::get_if<FilterRefusal>(&valid.error())) {
        return std::unexpected(SearchReaderError{SearchReaderError::InvalidFilter{refusal->message}});
      }
      return sqlite_failure(std::get<sql::SqliteError>(valid.error()));
    }
  }
  if (p.fts_phrases.size() <= kMaxRankedPhrases) {
    arms.fts_query = p.fts_query;
    arms.fts_phrases = p.fts_phrases;
  } else {
    arms.fts_phrases = ranked_phrases(conn, p);
    arms.fts_query = query::join_query_phrases(arms.fts_phrases);
  }
  // The vector arm on the reader's second connection, on this snapshot, while the
  // full-text arms run here; on this connection after them when there is none (or it
  // cannot read this snapshot). The query vector the caller is still embedding is taken
  // by the vector arm when it starts.
  const LexicalInput input{arms.fts_query, instant, p.view.include_out_of_window, arms.fts_phrases};
  const bool expects_vector = p.pending_vector != nullptr;
  VectorArmSide side;
  std::optional<CompanionPiece> beside;
  if (expects_vector && ctx.companion != nullptr) {
    if (auto snapshot = sql::Snapshot::take(conn)) {
      beside.emplace(*ctx.companion, vector_arm_beside(std::move(*snapshot), p, ctx.cancellation, instant,
                                                       arms.fts_query, side));
    }
  }
  if (auto ok = lexical_hits(conn, p, input, expects_vector, arms); !ok) return std::unexpected(ok.error());
  std::optional<VectorArmPart> arm;
  if (beside) {
    if (!beside->finish()) return sqlite_failure(sql::SqliteError{sql::SqliteError::kNotSqlite, "the vector arm failed"});
    if (side.result && !*side.result) return std::unexpected(std::move(side.result->error()));
    if (side.result) arm = std::move(**side.result);
  }
  if (!arm && expects_vector) {
    auto here = vector_arm_part(conn, ctx.cancellation, p, instant, arms.fts_query);
    if (!here) return std::unexpected(here.error());
    arm = std::move(*here);
  }
  if (arm && arm->no_vector) {
    // Not embedded: the full-text arms read as far as a search without a vector reads.
    if (auto ok = lexical_hits(conn, p, input, false, arms); !ok) return std::unexpected(ok.error());
  } else if (arm) {
    arms.vector_hits = std::move(arm->hits);
    arms.soft_fallback = std::move(arm->soft_fallback);
  }
  if (auto committed = tx->commit(); !committed) return sqlite_failure(committed.error());
  return arms;
}

}  // namespace

std::optional<uint64_t> perf_search_limit_override(const process::Environment& environment) {
  if (!environment.get("KORVANE_PERF_EXPERIMENTS")) return std::nullopt;
  const std::optional<std::string_view> raw = environment.get("KORVANE_PERF_SEARCH_LIMIT");
  if (!raw) return std::nullopt;
  return text::parse_unsigned_decimal(*raw);
}

SearchReaderResult<SearchTuple> read_search_in_tx(ReaderContext& ctx, const SearchParams& p) {
  const int64_t instant = p.view.instant();
  auto first = run_first_snapshot(ctx, p, instant);
  if (!first) return std::unexpected(first.error());
  ArmLists& arms = *first;
  sql::Connection& conn = ctx.connection;

  RankMap vector_ranks, text_ranks, graph_ranks;
  if (p.explain) {
    vector_ranks = build_rank_map(arms.vector_hits);
    text_ranks = build_rank_map(arms.text_hits);
  }
  const uint32_t vector_count = low32(arms.vector_hits.size());
  const uint32_t text_count = low32(arms.text_hits.size());

  std::vector<SearchHit> fused = fuse_three_arms(std::move(arms.vector_hits), std::move(arms.text_hits), {});
  GraphFrontierStats graph_stats;
  CursorScores graph_confidence;
  uint32_t graph_count = 0;
  if (p.use_graph_arm) {
    auto graph = bfs_graph_arm_candidates(conn, fused, arms.fts_query, FrozenView{instant, p.view.include_out_of_window},
                                          p.filter ? &*p.filter : nullptr, arms.lexical_heads);
    if (!graph) return sqlite_failure(graph.error());
    if (p.explain) graph_ranks = build_rank_map(graph->hits);
    graph_count = low32(graph->hits.size());
    graph_stats = graph->stats;
    graph_confidence = std::move(graph->confidence);
    fused = fuse_three_arms(std::move(fused), {}, std::move(graph->hits));
  }
  fused = apply_recency_reweight(std::move(fused), p.recency);

  CursorScores importance, confidence;
  if (p.importance || p.explain) {
    std::tie(importance, confidence) = build_importance_confidence_maps(conn, fused);
    for (const auto& [cursor, value] : graph_confidence) confidence.try_emplace(cursor, value);
  }
  fused = apply_importance_reweight(std::move(fused), importance, confidence, p.importance);

  std::unordered_map<std::string, double> fused_scores;
  if (p.explain) fused_scores = build_score_map(fused);
  // A cross-encoder loaded on first use may wait on the network: it stops when the caller
  // gives the search up, and when the engine closes (the search then keeps the fused
  // order, as without a cross-encoder).
  const RequestCancellation* cancellation = ctx.cancellation;
  const std::atomic<bool>* stopping = ctx.stopping;
  const time::Interruption given_up([cancellation, stopping] {
    return (cancellation != nullptr && cancellation->cancelled()) || (stopping != nullptr && stopping->load());
  });
  static const process::Environment kNoSettings;
  auto reranked = try_rerank_fused(p.query, std::move(fused), p.rerank_depth, p.pool_n, p.alpha,
                                   p.environment ? *p.environment : kNoSettings, given_up);
  if (!reranked) return std::unexpected(SearchReaderError{std::move(reranked.error())});
  std::vector<SearchHit> hits = std::move(*reranked);
  if (hits.size() > p.limit) hits.resize(p.limit);

  SearchTuple tuple;
  tuple.projection_cursor = arms.projection_cursor;
  tuple.soft_fallback = arms.soft_fallback;
  tuple.graph_stats = graph_stats;
  if (p.explain) {
    ExplanationInputs inputs;
    inputs.vector_ranks = &vector_ranks;
    inputs.text_ranks = &text_ranks;
    inputs.graph_ranks = p.use_graph_arm ? &graph_ranks : nullptr;
    inputs.fused_scores = &fused_scores;
    inputs.importance = &importance;
    inputs.confidence = &confidence;
    QueryTrace& t = inputs.trace;
    t.query_chars = low32(count_scalar_values(p.query));
    t.k = low32(p.limit);
    t.rerank_depth = low32(p.rerank_depth);
    t.pool_n = low32(p.pool_n);
    t.alpha = p.alpha;
    t.use_graph_arm = p.use_graph_arm;
    t.recency = p.recency;
    t.ce_active = p.rerank_depth != 0 &&
                  std::any_of(hits.begin(), hits.end(), [](const SearchHit& h) { return h.ce_score.has_value(); });
    t.vector_hits = vector_count;
    t.text_hits = text_count;
    t.graph_hits = graph_count;
    t.dropped_edge_hits = arms.dropped_edge_hits;
    tuple.explanation = build_explanation(hits, inputs);
  }
  tuple.hits = std::move(hits);
  return tuple;
}

}  // namespace korvane
