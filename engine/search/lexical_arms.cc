#include "engine/search/lexical_arms.h"

#include <algorithm>
#include <unordered_set>

#include "engine/search/pruned_lexical_head.h"
#include "engine/search/rank_order_head.h"
#include "engine/store/read_view.h"

namespace korvane {

namespace {

std::string node_validity(const LexicalInput& input) {
  return input.include_out_of_window ? std::string() : node_validity_sql("cn", 2);
}

sql::SqlResult<void> bind_lexical(sql::Statement& stmt, const LexicalInput& input, bool with_instant) {
  if (auto bound = stmt.bind_text(1, input.fts_query); !bound) return bound;
  if (with_instant) {
    if (auto bound = stmt.bind_int64(2, input.instant); !bound) return bound;
  }
  return {};
}

// A full-text row whose node row is gone: the body is the node's, and a node has one. Such a
// row is never a hit (a search returns only what a read of its node finds).
bool without_row(const sql::Statement& stmt) { return stmt.column_type(0) == sql::kColumnNull; }

// The row's columns (body, kind, write_cursor, score, logical_id, source_id) when they
// can be read: text body and kind, integer cursor, numeric score, text-or-NULL ids. A row
// whose node row is gone has no body, and is not read.
std::optional<SearchHit> read_row(const sql::Statement& stmt, SearchBranch branch) {
  if (stmt.column_type(0) != sql::kColumnText || stmt.column_type(1) != sql::kColumnText) return std::nullopt;
  if (stmt.column_type(2) != sql::kColumnInteger) return std::nullopt;
  const int score_type = stmt.column_type(3);
  if (score_type != sql::kColumnFloat && score_type != sql::kColumnInteger) return std::nullopt;
  for (int c : {4, 5}) {
    const int type = stmt.column_type(c);
    if (type != sql::kColumnText && type != sql::kColumnNull) return std::nullopt;
  }
  return make_search_hit(stmt.column_optional_text(4), stmt.column_text(1), stmt.column_text(0),
                         stmt.column_optional_text(5), static_cast<uint64_t>(stmt.column_int64(2)),
                         stmt.column_double(3), branch);
}

std::optional<SearchHit> read_text_row(const sql::Statement& stmt) { return read_row(stmt, SearchBranch::Text); }
std::optional<SearchHit> read_edge_row(const sql::Statement& stmt) { return read_row(stmt, SearchBranch::TextEdge); }

// Counts the distinct bodies of the rows taken; full once `wanted` are held.
class BodyCount {
 public:
  explicit BodyCount(std::optional<uint64_t> wanted) : wanted_(wanted) {}
  void add(const std::string& body) {
    if (wanted_ && bodies_.size() < *wanted_) bodies_.insert(body);
  }
  bool full() const { return wanted_ && bodies_.size() >= *wanted_; }

 private:
  std::optional<uint64_t> wanted_;
  std::unordered_set<std::string> bodies_;
};

// Reads a statement in its SQL order: rows `accept` refuses are dropped; reading stops
// once `bodies` distinct bodies (or `rows` rows) are held. A statement that does not
// start is an error; unreadable rows are skipped and a stepping error ends the list.
sql::SqlResult<std::vector<SearchHit>> read_in_order(sql::Statement& stmt, SearchBranch branch,
                                                     const LexicalReach& reach, const HitAcceptor& accept) {
  std::vector<SearchHit> hits;
  BodyCount count(reach.bodies);
  if (count.full() || (reach.rows && *reach.rows == 0)) return hits;
  bool first = true;
  while (true) {
    auto row = stmt.step();
    if (!row) {
      if (first) return std::unexpected(row.error());  // the query did not start
      break;                                           // a stepping error ends the list
    }
    first = false;
    if (!*row) break;
    auto hit = read_row(stmt, branch);
    if (!hit) continue;
    if (accept) {
      auto accepted = accept(*hit);
      if (!accepted) return std::unexpected(accepted.error());
      if (!*accepted) continue;
    }
    count.add(hit->body);
    hits.push_back(std::move(*hit));
    if (count.full() || (reach.rows && hits.size() >= *reach.rows)) break;
  }
  return hits;
}

// The head of the main form's order read in FTS5's rank order: the accepted rows up to
// the one that brings the distinct bodies to `bodies` (with every row tied with it), cut
// right after the row that completes `bodies` distinct bodies in the sorted order. A row
// whose node row is gone is passed over, as the main form passes it over; any other
// failure, an unreadable row included, is reported so the caller can read the main form.
sql::SqlResult<std::vector<SearchHit>> read_rank_ordered(sql::Statement& stmt, SearchBranch branch, uint64_t bodies,
                                                         const HitAcceptor& accept) {
  std::vector<SearchHit> hits;
  if (bodies == 0) return hits;
  BodyCount count(bodies);
  using Row = std::optional<SearchHit>;
  auto read = [&](const sql::Statement& row) -> sql::SqlResult<RankedRow<Row>> {
    if (without_row(row)) return RankedRow<Row>{std::nullopt, row.column_double(3), 0};
    auto hit = read_row(row, branch);
    if (!hit) return sql::sql_failure(sql::SqliteError::kNotSqlite, "unreadable row in the rank form");
    const double score = hit->score;
    const uint64_t cursor = hit->write_cursor;
    return RankedRow<Row>{std::move(hit), score, cursor};
  };
  auto keep = [&](const RankedRow<Row>& ranked) -> sql::SqlResult<bool> {
    if (!ranked.row) return false;
    if (accept) {
      auto accepted = accept(*ranked.row);
      if (!accepted || !*accepted) return accepted;
    }
    count.add(ranked.row->body);
    return true;
  };
  auto rows = read_rank_order_head<Row>(stmt, read, keep, [&](const auto&) { return count.full(); });
  if (!rows) return std::unexpected(rows.error());
  BodyCount kept(bodies);
  for (auto& ranked : *rows) {
    kept.add(ranked.row->body);
    hits.push_back(std::move(*ranked.row));
    if (kept.full()) break;
  }
  return hits;
}

// The arm's columns with `score` as its score, and its joins, up to WHERE.
std::string node_columns(std::string_view score) {
  return "SELECT cn.body, search_index.kind, search_index.write_cursor, " +
         std::string(score) +
         ", cn.logical_id, cn.source_id FROM search_index LEFT JOIN canonical_nodes cn ON cn.write_cursor = "
         "search_index.write_cursor WHERE ";
}

std::string node_conditions(const LexicalInput& input) {
  return " AND cn.superseded_at IS NULL AND (cn.state = 'active' OR cn.state IS NULL)" + node_validity(input);
}

std::string node_statement(const LexicalInput& input, bool rank_order) {
  return node_columns("bm25(search_index)") + "search_index MATCH ?1" + node_conditions(input) +
         (rank_order ? " AND rank MATCH 'bm25()' ORDER BY rank" : " ORDER BY bm25(search_index), search_index.write_cursor");
}

// As node_columns; with `fts_first`, the full-text table leads the join.
std::string edge_columns(bool fts_first, std::string_view score) {
  return "SELECT ce.body, sei.kind, sei.write_cursor, " + std::string(score) +
         ", ce.logical_id, ce.source_id FROM search_index_edges sei " + (fts_first ? "CROSS JOIN" : "JOIN") +
         " canonical_edges ce ON ce.write_cursor = sei.write_cursor WHERE ";
}

std::string edge_conditions() { return " AND ce.superseded_at IS NULL" + edge_validity_sql("ce", 2); }

// The edge statement; in rank order the FTS table leads the join so FTS5 gives the order.
std::string edge_statement(bool rank_order) {
  return edge_columns(rank_order, "bm25(search_index_edges)") + "search_index_edges MATCH ?1" + edge_conditions() +
         (rank_order ? " AND sei.rank MATCH 'bm25()' ORDER BY sei.rank"
                     : " ORDER BY bm25(search_index_edges), sei.write_cursor");
}

// The pruned head's statements. Its rows are read by rowid from the full-text table's
// stored rows (its "_content" table: body, kind and write cursor as c0, c1 and c2, the
// rowid as id), with a number in place of the score (which the pruned head has), the
// rowid after the columns the arm reads; their lengths from its "_docsize" table; and
// their write cursors alone from the stored rows.
PrunedHeadStatements node_pruned_statements(const LexicalInput& input) {
  return {"SELECT korvane_phrase_rows(search_index, ?2) FROM search_index WHERE search_index MATCH ?1 LIMIT 1",
          "SELECT id, sz FROM search_index_docsize WHERE id IN (SELECT value FROM json_each(?1))",
          3,
          "SELECT id, c2 FROM search_index_content WHERE id IN (SELECT value FROM json_each(?1))",
          "SELECT cn.body, si.c1, si.c2, 0.0, cn.logical_id, cn.source_id, si.id FROM "
          "search_index_content si LEFT JOIN canonical_nodes cn ON cn.write_cursor = si.c2 WHERE si.id IN (SELECT "
          "value FROM json_each(?1))" +
              node_conditions(input),
          !input.include_out_of_window};
}

PrunedHeadStatements edge_pruned_statements() {
  return {"SELECT korvane_phrase_rows(search_index_edges, ?2) FROM search_index_edges WHERE "
          "search_index_edges MATCH ?1 LIMIT 1",
          "SELECT id, sz FROM search_index_edges_docsize WHERE id IN (SELECT value FROM json_each(?1))",
          3,
          "SELECT id, c2 FROM search_index_edges_content WHERE id IN (SELECT value FROM json_each(?1))",
          "SELECT ce.body, sei.c1, sei.c2, 0.0, ce.logical_id, ce.source_id, sei.id FROM search_index_edges_content sei "
          "CROSS JOIN canonical_edges ce ON ce.write_cursor = sei.c2 WHERE sei.id IN (SELECT value FROM json_each(?1))" +
              edge_conditions(),
          true};
}

// The head of `bodies` distinct bodies in rank order, or an error to fall back on.
sql::SqlResult<std::vector<SearchHit>> rank_ordered_head(sql::Connection& connection, const std::string& sql,
                                                         const LexicalInput& input, bool with_instant,
                                                         SearchBranch branch, uint64_t bodies,
                                                         const HitAcceptor& accept) {
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_lexical(*stmt, input, with_instant); !bound) return std::unexpected(bound.error());
  auto hits = read_rank_ordered(*stmt, branch, bodies, accept);
  (void)stmt->reset();
  return hits;
}

// Whether the other form of a statement is tried after this failure: only when SQLite
// refused the statement itself (sql::statement_refused). A failure of the file (an I/O
// error, a lock, damage) or of memory ends the read.
bool other_form_after(const sql::SqliteError& error) { return sql::statement_refused(error); }

// A refusal by the acceptor is final; so is a failure of the file (other_form_after); any
// other failure of the rank form is not.
struct GuardedAcceptor {
  const HitAcceptor& accept;
  std::optional<sql::SqliteError> failure;
  HitAcceptor wrap() {
    if (!accept) return {};
    return [this](const SearchHit& hit) -> sql::SqlResult<bool> {
      auto accepted = accept(hit);
      if (!accepted) failure = accepted.error();
      return accepted;
    };
  }
};

}  // namespace

sql::SqlResult<std::vector<SearchHit>> node_lexical_arm(sql::Connection& connection, const LexicalInput& input,
                                                        const LexicalReach& reach, const HitAcceptor& accept) {
  const bool with_instant = !input.include_out_of_window;
  if (reach.bodies && !reach.rows) {
    GuardedAcceptor guarded{accept, std::nullopt};
    const HitAcceptor checked = guarded.wrap();
    auto pruned = pruned_lexical_head(connection, node_pruned_statements(input), input, *reach.bodies,
                                      read_text_row, checked);
    if (!pruned) return std::unexpected(pruned.error());
    if (*pruned) return std::move(**pruned);
    auto head = rank_ordered_head(connection, node_statement(input, true), input, with_instant,
                                  SearchBranch::Text, *reach.bodies, checked);
    if (head) return head;
    if (guarded.failure) return std::unexpected(*guarded.failure);
    if (!other_form_after(head.error())) return head;
  }
  std::string sql = node_statement(input, false);
  // Without a per-row check a row limit can go into the statement itself.
  if (reach.rows && !accept) sql += " LIMIT " + std::to_string(*reach.rows);
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_lexical(*stmt, input, with_instant); !bound) return std::unexpected(bound.error());
  auto hits = read_in_order(*stmt, SearchBranch::Text, reach, accept);
  (void)stmt->reset();
  return hits;
}

sql::SqlResult<std::vector<SearchHit>> edge_lexical_arm(sql::Connection& connection, const LexicalInput& input,
                                                        std::optional<uint64_t> bodies, const HitAcceptor& accept) {
  GuardedAcceptor guarded{accept, std::nullopt};
  const HitAcceptor checked = guarded.wrap();
  if (bodies) {
    auto pruned = pruned_lexical_head(connection, edge_pruned_statements(), input, *bodies, read_edge_row, checked);
    if (!pruned) return std::unexpected(pruned.error());
    if (*pruned) return std::move(**pruned);
    auto head = rank_ordered_head(connection, edge_statement(true), input, true, SearchBranch::TextEdge,
                                  *bodies, checked);
    if (head) return head;
    if (guarded.failure) return std::unexpected(*guarded.failure);
    if (!other_form_after(head.error())) return head;
  }
  auto stmt = connection.prepare_cached(edge_statement(false));
  if (!stmt && !other_form_after(stmt.error())) return std::unexpected(stmt.error());
  if (!stmt) return std::vector<SearchHit>{};
  if (!bind_lexical(*stmt, input, true)) return std::vector<SearchHit>{};
  auto hits = read_in_order(*stmt, SearchBranch::TextEdge, LexicalReach{bodies, std::nullopt}, checked);
  (void)stmt->reset();
  if (!hits && guarded.failure) return std::unexpected(*guarded.failure);
  if (!hits && !other_form_after(hits.error())) return hits;
  if (!hits) return std::vector<SearchHit>{};  // the query did not start
  return hits;
}

}  // namespace korvane
