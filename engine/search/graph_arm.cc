/*
 * Finds a search's graph-arm hits by seeding from FTS5 matches over edges and nodes, then walking
 * breadth-first over current edges around them. GraphWalk keeps all the state, and run orders the
 * steps: it collects seeds (rows that pass the filter first, then the best rows), resolves each
 * seed to a current active node valid in the view, and walks from those nodes. The walk goes up to
 * kGraphMaxDepth and stops at kGraphMaxHits hits. A node is emitted only when its body is not
 * already in the fused list and it passes the filter, and its score falls with depth. Every read
 * runs inside one deferred transaction, and the cached node lookup is shared by seeding and
 * walking.
 */
#include "engine/search/graph_arm.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine/read/read_records.h"
#include "engine/search/lexical_match_probe.h"
#include "engine/search/rank_order_head.h"

namespace korvane {

namespace {

// A node id to start the walk from, with the source and confidence of the row that first named it.
struct Seed {
  std::string id;
  std::optional<std::string> source_id;
  std::optional<double> confidence;
};

// A current, active node row found by the node lookup; its body is compared against the fused
// bodies.
struct FoundNode {
  std::string kind;
  std::string body;
  uint64_t write_cursor = 0;
};

sql::SqliteError unreadable(const char* what) {
  return sql::SqliteError{sql::SqliteError::kNotSqlite, std::string("unreadable column in the graph arm: ") + what};
}

// An integer column is read as a double, so a confidence stored as 1 gives 1.0; NULL or text gives
// none.
std::optional<double> optional_real(const sql::Statement& stmt, int column) {
  const int type = stmt.column_type(column);
  if (type == sql::kColumnFloat || type == sql::kColumnInteger) return stmt.column_double(column);
  return std::nullopt;
}

// The score is 1/(depth+1), so depth 0 gives 1.0, depth 1 gives 0.5 and depth 2 gives about 0.333.
// Kind "unknown" is scaled by 0.3, so an unknown node at depth 1 scores 0.15.
double depth_score(uint32_t depth, std::string_view kind) {
  const double score = 1.0 / (static_cast<double>(depth) + 1.0);
  return kind == "unknown" ? score * 0.3 : score;
}

class GraphWalk {
 public:
  // The lexical probe exists only when the fused list is the head. seen_ takes every fused body,
  // so a node already fused is never returned again.
  GraphWalk(sql::Connection& connection, const std::vector<SearchHit>& fused, std::string_view fts_query,
            const FrozenView& view, const SearchFilter* filter, bool fused_is_head)
      : connection_(connection), fts_query_(fts_query), view_(view), filter_(filter) {
    if (fused_is_head) probe_.emplace(fts_query);
    for (const SearchHit& hit : fused) seen_.insert(hit.body);
  }

  // Everything runs in one deferred transaction, so every statement reads the same SQLite
  // snapshot. frontier_started is true only when at least one seed resolved to a node.
  sql::SqlResult<GraphArmOutput> run() {
    auto tx = sql::Transaction::begin(connection_, "BEGIN DEFERRED");
    if (!tx) return std::unexpected(tx.error());
    KORVANE_SQL_TRY(collect_seeds());
    if (auto ok = hydrate_seeds(); !ok) return std::unexpected(ok.error());
    out_.stats.frontier_started = !queue_.empty();
    if (auto ok = walk(); !ok) return std::unexpected(ok.error());
    if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
    out_.stats.graph_hits = static_cast<uint32_t>(out_.hits.size());
    return std::move(out_);
  }

 private:
  void add_seed(std::string id, const std::optional<std::string>& source_id, std::optional<double> confidence) {
    // Seeds are deduplicated by id, and the first row to name an id keeps its source and
    // confidence, which is why the order in collect_seeds matters.
    if (!seed_ids_.insert(id).second) return;
    seeds_.push_back(Seed{std::move(id), source_id, confidence});
  }

  // A seed row: a matching node, or a matching edge with both endpoints.
  struct SeedRow {
    std::string first;                      // the node id, or the edge's from id
    std::optional<std::string> second;      // the edge's to id
    std::optional<std::string> source_id;
    std::optional<double> confidence;
    std::string kind;
    uint64_t write_cursor = 0;
    bool passes = false;  // checked against the filter
  };

  // The seed rows of one side: the best kGraphSeedRows rows, and with a filter the best
  // kGraphSeedRows rows that pass it among the first kGraphFilteredSeedScan rows.
  struct SeedHeads {
    std::vector<SeedRow> passing;
    std::vector<SeedRow> best;
  };

  // An edge seeds both of its endpoints with the edge's source and confidence; a node row has no
  // confidence.
  void add_seeds(const SeedRow& row) {
    add_seed(row.first, row.source_id, row.confidence);
    if (row.second) add_seed(*row.second, row.source_id, row.confidence);
  }

  // With a filter, the best rows that pass it seed first, so that rows it refuses cannot
  // crowd them out of the seed rows; then the best rows of all, whose walks may reach
  // nodes that pass it.
  sql::SqlResult<void> collect_seeds() {
    // Both sides are read before any seed is added. Because add_seed keeps the first naming, a
    // passing row's source and confidence win over a best-row duplicate.
    auto edges = edge_seed_heads();
    if (!edges) return std::unexpected(edges.error());
    auto nodes = node_seed_heads();
    if (!nodes) return std::unexpected(nodes.error());
    for (const SeedRow& row : edges->passing) add_seeds(row);
    for (const SeedRow& row : nodes->passing) add_seeds(row);
    for (const SeedRow& row : edges->best) add_seeds(row);
    for (const SeedRow& row : nodes->best) add_seeds(row);
    return {};
  }

  sql::SqlResult<bool> passes_filter(const SeedRow& row, bool edges) {
    // Edges and nodes each use their own filter check, keyed by write cursor and kind.
    return edges ? edge_fts_hit_passes_filter(connection_, row.write_cursor, row.kind, filter_)
                 : text_hit_passes_filter(connection_, row.write_cursor, row.kind, filter_);
  }

  // The columns both seed statements of a side start with: node (logical id, source id,
  // kind, write cursor); edge (from id, to id, source id, confidence, kind, write cursor).
  static sql::SqlResult<SeedRow> read_seed_row(const sql::Statement& row, bool edges) {
    // The kind sits at column 4 for edges and 2 for nodes, with the write cursor right after it;
    // the source id (column 2 or 1) and the edge confidence (column 3) may be NULL.
    const int kind_column = edges ? 4 : 2;
    const bool readable = row.column_type(0) == sql::kColumnText && (!edges || row.column_type(1) == sql::kColumnText) &&
                          row.column_type(kind_column) == sql::kColumnText &&
                          row.column_type(kind_column + 1) == sql::kColumnInteger;
    if (!readable) return std::unexpected(unreadable(edges ? "edge endpoints" : "node seed id"));
    SeedRow seed{row.column_text(0), std::nullopt, row.column_optional_text(edges ? 2 : 1), std::nullopt,
                 row.column_text(kind_column), static_cast<uint64_t>(row.column_int64(kind_column + 1))};
    if (edges) {
      seed.second = row.column_text(1);
      seed.confidence = optional_real(row, 3);
    }
    return seed;
  }

  // Both heads from one read of FTS5's rank order (only the rows read are visited, not
  // every match), by score then write cursor; the filter is checked on at most
  // kGraphFilteredSeedScan rows. An error when that form cannot serve and the sorted
  // statement must.
  sql::SqlResult<SeedHeads> ranked_seed_heads(const std::string& sql, bool edges, bool with_instant) {
    auto stmt = connection_.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // The query is bound as ?1, and the instant as ?2 only when with_instant; the bm25 score
    // column follows the write cursor.
    auto bound = with_instant ? stmt->bind_all(std::string(fts_query_), view_.instant)
                              : stmt->bind_all(std::string(fts_query_));
    if (!bound) return std::unexpected(bound.error());
    const int score_column = edges ? 6 : 4;
    size_t read_rows = 0, passing = 0;
    auto read = [&](const sql::Statement& row) -> sql::SqlResult<RankedRow<SeedRow>> {
      auto seed = read_seed_row(row, edges);
      if (!seed) return std::unexpected(seed.error());
      const uint64_t cursor = seed->write_cursor;
      return RankedRow<SeedRow>{std::move(*seed), row.column_double(score_column), cursor};
    };
    // Every row read is counted, but the filter is checked only while fewer than kGraphSeedRows
    // have passed and within the first kGraphFilteredSeedScan rows. Rows outside that window keep
    // passes false.
    auto check = [&](RankedRow<SeedRow>& ranked) -> sql::SqlResult<bool> {
      ++read_rows;
      if (filter_ != nullptr && passing < static_cast<size_t>(kGraphSeedRows) && read_rows <= kGraphFilteredSeedScan) {
        auto passes = passes_filter(ranked.row, edges);
        if (!passes) return std::unexpected(passes.error());
        ranked.row.passes = *passes;
        if (*passes) ++passing;
      }
      return true;
    };
    // This is the completion test given to read_rank_order_head: the filtered head is settled and
    // at least kGraphSeedRows rows have been taken.
    auto full = [&](const auto& taken) {
      const bool filtered_done = filter_ == nullptr || passing >= static_cast<size_t>(kGraphSeedRows) ||
                                 read_rows >= kGraphFilteredSeedScan;
      return filtered_done && taken.size() >= static_cast<size_t>(kGraphSeedRows);
    };
    auto rows = read_rank_order_head<SeedRow>(*stmt, read, check, full);
    (void)stmt->reset();
    if (!rows) return std::unexpected(rows.error());
    SeedHeads heads;
    for (auto& ranked : *rows) {
      // The row is copied into best before it may be moved into passing; swapping the two steps
      // would leave best holding a moved-from row.
      if (heads.best.size() < static_cast<size_t>(kGraphSeedRows)) heads.best.push_back(ranked.row);
      if (ranked.row.passes && heads.passing.size() < static_cast<size_t>(kGraphSeedRows)) {
        heads.passing.push_back(std::move(ranked.row));
      }
    }
    return heads;
  }

  // The sorted statement's rows, bound with ?2 the number of rows it reads: up to
  // kGraphSeedRows rows, or with `filtered` up to kGraphSeedRows rows that pass the filter
  // among the first kGraphFilteredSeedScan.
  sql::SqlResult<std::vector<SeedRow>> sorted_seed_rows(sql::Statement& stmt, bool edges, bool with_instant,
                                                        bool filtered) {
    // The filtered pass reads up to kGraphFilteredSeedScan rows but keeps at most kGraphSeedRows
    // that pass. The limit takes ?2, so the instant moves to ?3, which is why these statements
    // build their validity SQL with 3.
    const int64_t row_limit = filtered ? static_cast<int64_t>(kGraphFilteredSeedScan) : kGraphSeedRows;
    // The statement is reset first because sorted_seed_heads runs it twice, once filtered and once
    // not.
    KORVANE_SQL_TRY(stmt.reset());
    KORVANE_SQL_TRY(with_instant ? stmt.bind_all(std::string(fts_query_), row_limit, view_.instant)
                                 : stmt.bind_all(std::string(fts_query_), row_limit));
    std::vector<SeedRow> rows;
    while (rows.size() < static_cast<size_t>(kGraphSeedRows)) {
      auto step = stmt.step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      auto row = read_seed_row(stmt, edges);
      if (!row) return std::unexpected(row.error());
      if (filtered) {
        auto passes = passes_filter(*row, edges);
        if (!passes) return std::unexpected(passes.error());
        // A refused row is skipped but still counts toward the LIMIT, so the scan covers at most
        // kGraphFilteredSeedScan rows.
        if (!*passes) continue;
      }
      rows.push_back(std::move(*row));
    }
    (void)stmt.reset();
    return rows;
  }

  // With a filter, the same statement is run first for passing rows and then again for the best
  // rows.
  sql::SqlResult<SeedHeads> sorted_seed_heads(sql::Statement& stmt, bool edges, bool with_instant) {
    SeedHeads heads;
    if (filter_ != nullptr) {
      auto passing = sorted_seed_rows(stmt, edges, with_instant, true);
      if (!passing) return std::unexpected(passing.error());
      heads.passing = std::move(*passing);
    }
    auto best = sorted_seed_rows(stmt, edges, with_instant, false);
    if (!best) return std::unexpected(best.error());
    heads.best = std::move(*best);
    return heads;
  }

  // Edge seeds are optional: a statement that cannot be prepared means none.
  sql::SqlResult<SeedHeads> edge_seed_heads() {
    const std::string conditions = "WHERE search_index_edges MATCH ?1 AND ce.superseded_at IS NULL";
    const std::string current = " AND (ce.temporal_fallback IS NULL OR ce.temporal_fallback = 0)";
    const std::string columns = "SELECT ce.from_id, ce.to_id, ce.source_id, ce.confidence, sei.kind, sei.write_cursor";
    // The ranked form is tried first. Any error from it, whether in preparing or in reading rows,
    // falls back to the sorted statement.
    auto ranked = ranked_seed_heads(
        columns + ", bm25(search_index_edges) FROM search_index_edges sei CROSS JOIN canonical_edges ce "
                  "ON ce.write_cursor = sei.write_cursor " +
            conditions + edge_validity_sql("ce", 2) + current + " AND sei.rank MATCH 'bm25()' ORDER BY sei.rank",
        true, true);
    if (ranked) return ranked;
    auto stmt = connection_.prepare_cached(
        columns + " FROM search_index_edges sei JOIN canonical_edges ce ON ce.write_cursor = sei.write_cursor " +
        conditions + edge_validity_sql("ce", 3) + current + " ORDER BY bm25(search_index_edges), sei.write_cursor LIMIT ?2");
    // Only a failure to prepare the edge statement yields empty heads; errors while reading it
    // still propagate.
    if (!stmt) return SeedHeads{};
    return sorted_seed_heads(*stmt, true, true);
  }

  sql::SqlResult<SeedHeads> node_seed_heads() {
    // A view that includes out-of-window rows drops both the validity condition and the instant
    // binding.
    const bool with_instant = !view_.include_out_of_window;
    const std::string conditions =
        "WHERE search_index MATCH ?1 AND cn.superseded_at IS NULL AND cn.state = 'active' AND cn.logical_id IS NOT "
        "NULL";
    const std::string columns = "SELECT cn.logical_id, cn.source_id, si.kind, si.write_cursor";
    auto ranked = ranked_seed_heads(
        columns + ", bm25(search_index) FROM search_index si CROSS JOIN canonical_nodes cn "
                  "ON cn.write_cursor = si.write_cursor " +
            conditions + (with_instant ? node_validity_sql("cn", 2) : std::string()) +
            " AND si.rank MATCH 'bm25()' ORDER BY si.rank",
        false, with_instant);
    if (ranked) return ranked;
    auto stmt = connection_.prepare_cached(
        columns + " FROM search_index si JOIN canonical_nodes cn ON cn.write_cursor = si.write_cursor " + conditions +
        (with_instant ? node_validity_sql("cn", 3) : std::string()) +
        " ORDER BY bm25(search_index), si.write_cursor LIMIT ?2");
    // Unlike edges, a node statement that cannot be prepared is an error.
    if (!stmt) return std::unexpected(stmt.error());
    return sorted_seed_heads(*stmt, false, with_instant);
  }

  sql::SqlResult<sql::Statement*> node_lookup() {
    // The lookup is prepared once and reused by every find_node. The view's validity SQL decides
    // whether ?2 is used, which matches the binding in find_node.
    if (!lookup_) {
      auto stmt = connection_.prepare_cached(
          "SELECT kind, body, write_cursor FROM canonical_nodes WHERE logical_id = ?1 AND superseded_at IS NULL "
          "AND state = 'active'" +
          view_.validity_sql() + " LIMIT 1");
      if (!stmt) return std::unexpected(stmt.error());
      lookup_ = std::move(*stmt);
    }
    return &*lookup_;
  }

  sql::SqlResult<std::optional<FoundNode>> find_node(const std::string& id) {
    auto stmt = node_lookup();
    if (!stmt) return std::unexpected(stmt.error());
    sql::Statement& s = **stmt;
    if (auto r = s.reset(); !r) return std::unexpected(r.error());
    // The instant is bound only when the view's validity condition needs it.
    auto bound = view_.include_out_of_window ? s.bind_all(id) : s.bind_all(id, view_.instant);
    if (!bound) return std::unexpected(bound.error());
    auto row = s.step();
    if (!row) return std::unexpected(row.error());
    // No row means no current, active node with that logical id is valid in the view; LIMIT 1
    // keeps at most one.
    if (!*row) return std::optional<FoundNode>();
    if (s.column_type(0) != sql::kColumnText || s.column_type(1) != sql::kColumnText || s.column_type(2) != sql::kColumnInteger) {
      return std::unexpected(unreadable("node"));
    }
    FoundNode node{s.column_text(0), s.column_text(1), static_cast<uint64_t>(s.column_int64(2))};
    (void)s.reset();
    return std::optional<FoundNode>(std::move(node));
  }

  // A node is returned only when its body is new to the fused list and it passes the
  // search's filter.
  sql::SqlResult<bool> returnable(const FoundNode& node) {
    // The comparison is by body, not id, so a node whose body equals any fused hit's body is
    // skipped.
    if (seen_.contains(node.body)) return false;
    auto passes = text_hit_passes_filter(connection_, node.write_cursor, node.kind, filter_);
    // An error, a refusal or a missing probe passes straight through. With a probe, a body that
    // matches is left out because the node arm's list already holds it.
    if (!passes || !*passes || !probe_) return passes;
    // The node is current, active, valid in the view and passes the filter: when its body
    // matches, the node arm's whole list holds it.
    auto matched = probe_->matches(node.body);
    if (!matched) return std::unexpected(matched.error());
    return !*matched;
  }

  void emit(const std::string& id, const FoundNode& node, const std::optional<std::string>& source_id,
            std::optional<double> confidence, uint32_t depth) {
    out_.hits.push_back(make_search_hit(id, node.kind, node.body, source_id, node.write_cursor,
                                        depth_score(depth, node.kind), SearchBranch::GraphArm));
    // The confidence is recorded, keyed by write cursor, only when the seed or edge carried one.
    if (confidence) out_.confidence[node.write_cursor] = *confidence;
  }

  sql::SqlResult<void> hydrate_seeds() {
    out_.stats.seeds = static_cast<uint32_t>(seeds_.size());
    for (const Seed& seed : seeds_) {
      auto node = find_node(seed.id);
      if (!node) return std::unexpected(node.error());
      // A seed that does not resolve is neither marked visited nor queued.
      if (!*node) continue;
      out_.stats.hydrated_seeds += 1;
      // Marking the seed visited before the walk keeps the walk from emitting it a second time.
      visited_.insert(seed.id);
      queue_.emplace_back(seed.id, 0);
      // Once the hit cap is reached, seeds are still queued but no longer emitted; walk then
      // returns on its first pop.
      if (out_.hits.size() >= kGraphMaxHits) continue;
      auto keep = returnable(**node);
      if (!keep) return std::unexpected(keep.error());
      if (*keep) emit(seed.id, **node, seed.source_id, seed.confidence, 0);
    }
    return {};
  }

  sql::SqlResult<void> walk() {
    // This selects edges touching the node in either direction, up to 64 per node in write-cursor
    // order; the node is bound as ?1 and the instant as ?2.
    auto expansion = connection_.prepare_cached(
        "SELECT e.from_id, e.to_id, e.source_id, e.confidence FROM canonical_edges e "
        "WHERE (e.from_id = ?1 OR e.to_id = ?1) AND e.superseded_at IS NULL" +
        edge_validity_sql("e", 2) +
        " AND (e.temporal_fallback IS NULL OR e.temporal_fallback = 0) ORDER BY e.write_cursor LIMIT 64");
    if (!expansion) return std::unexpected(expansion.error());
    // The lookup is prepared before the loop, so a prepare error surfaces before any expansion.
    if (auto lookup = node_lookup(); !lookup) return std::unexpected(lookup.error());
    while (!queue_.empty()) {
      // The queue is FIFO, giving a breadth-first walk; a node at kGraphMaxDepth is kept in the
      // queue but not expanded.
      auto [current, depth] = std::move(queue_.front());
      queue_.pop_front();
      if (out_.hits.size() >= kGraphMaxHits) return {};
      if (depth >= kGraphMaxDepth) continue;
      auto done = expand(*expansion, current, depth);
      if (!done) return std::unexpected(done.error());
      if (*done) return {};
    }
    return {};
  }

  // True once the hit cap stops the whole walk.
  sql::SqlResult<bool> expand(sql::Statement& expansion, const std::string& current, uint32_t depth) {
    struct Step {
      std::string neighbour;
      std::optional<std::string> source_id;
      std::optional<double> confidence;
    };
    std::vector<Step> steps;
    // All rows are read into steps and the statement is reset before any neighbour lookup runs.
    if (auto r = expansion.reset(); !r) return std::unexpected(r.error());
    if (auto b = expansion.bind_all(current, view_.instant); !b) return std::unexpected(b.error());
    bool first = true;
    while (true) {
      auto row = expansion.step();
      // A step error on the first row is returned; after at least one row, an error ends reading
      // and the rows read so far are kept.
      if (!row) {
        if (first) return std::unexpected(row.error());
        break;
      }
      first = false;
      if (!*row) break;
      // Rows whose endpoints are not text are skipped.
      if (expansion.column_type(0) != sql::kColumnText || expansion.column_type(1) != sql::kColumnText) continue;
      std::string from = expansion.column_text(0);
      std::string to = expansion.column_text(1);
      // The neighbour is the other endpoint. For a self-loop it is current itself, which is
      // already visited and so gets skipped.
      steps.push_back(Step{from == current ? std::move(to) : std::move(from), expansion.column_optional_text(2),
                           optional_real(expansion, 3)});
    }
    (void)expansion.reset();
    for (Step& step : steps) {
      // An id is marked visited even when it is not found or not returnable, so each id is looked
      // up at most once per walk.
      if (!visited_.insert(step.neighbour).second) continue;
      auto node = find_node(step.neighbour);
      if (!node) return std::unexpected(node.error());
      if (!*node) continue;
      auto keep = returnable(**node);
      if (!keep) return std::unexpected(keep.error());
      if (*keep) {
        emit(step.neighbour, **node, step.source_id, step.confidence, depth + 1);
        // Reaching the cap stops the whole walk and ignores the remaining steps.
        if (out_.hits.size() >= kGraphMaxHits) return true;
      }
      // A node that is found but not returned (seen or filtered) is still queued, so the walk
      // passes through it to its neighbours.
      queue_.emplace_back(std::move(step.neighbour), depth + 1);
    }
    return false;
  }

  sql::Connection& connection_;
  // A view that is rebound as a fresh string each time, so the query must outlive the walk.
  std::string_view fts_query_;
  FrozenView view_;
  // This may be null, meaning no filter: seeding then reads only the best rows.
  const SearchFilter* filter_;
  std::optional<LexicalMatchProbe> probe_;
  std::unordered_set<std::string> seen_;
  std::vector<Seed> seeds_;
  std::unordered_set<std::string> seed_ids_;
  std::unordered_set<std::string> visited_;
  std::deque<std::pair<std::string, uint32_t>> queue_;
  // The cached node lookup, prepared on first use.
  std::optional<sql::Statement> lookup_;
  GraphArmOutput out_;
};

}  // namespace

sql::SqlResult<GraphArmOutput> bfs_graph_arm_candidates(sql::Connection& connection,
                                                        const std::vector<SearchHit>& fused,
                                                        std::string_view fts_query, const FrozenView& view,
                                                        const SearchFilter* filter, bool fused_is_head) {
  // Each call builds a single-use walk, so no state carries over between searches.
  return GraphWalk(connection, fused, fts_query, view, filter, fused_is_head).run();
}

}  // namespace korvane
