#include "engine/search/lexical_arms.h"

#include <algorithm>
#include <bit>

#include "engine/store/read_view.h"

namespace korvane {

namespace {

constexpr int kSqliteInteger = 1;
constexpr int kSqliteFloat = 2;
constexpr int kSqliteText = 3;
constexpr int kSqliteNull = 5;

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

// The row's columns (body, kind, write_cursor, score, logical_id, source_id) when they
// can be read: text body and kind, integer cursor, numeric score, text-or-NULL ids.
std::optional<SearchHit> read_row(const sql::Statement& stmt, SearchBranch branch) {
  if (stmt.column_type(0) != kSqliteText || stmt.column_type(1) != kSqliteText) return std::nullopt;
  if (stmt.column_type(2) != kSqliteInteger) return std::nullopt;
  const int score_type = stmt.column_type(3);
  if (score_type != kSqliteFloat && score_type != kSqliteInteger) return std::nullopt;
  for (int c : {4, 5}) {
    const int type = stmt.column_type(c);
    if (type != kSqliteText && type != kSqliteNull) return std::nullopt;
  }
  return make_search_hit(stmt.column_optional_text(4), stmt.column_text(1), stmt.column_text(0),
                         stmt.column_optional_text(5), static_cast<uint64_t>(stmt.column_int64(2)),
                         stmt.column_double(3), branch);
}

// Rust-style total order key of a double: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int64_t total_order_key(double value) {
  int64_t bits = std::bit_cast<int64_t>(value);
  bits ^= static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

sql::SqlResult<std::vector<SearchHit>> node_lexical_arm(sql::Connection& connection, const LexicalInput& input,
                                                        std::optional<uint64_t> keep, const HitAcceptor& accept) {
  std::string sql =
      "SELECT search_index.body, search_index.kind, search_index.write_cursor, bm25(search_index), cn.logical_id, "
      "cn.source_id FROM search_index LEFT JOIN canonical_nodes cn ON cn.write_cursor = search_index.write_cursor "
      "WHERE search_index MATCH ?1 AND cn.superseded_at IS NULL AND (cn.state = 'active' OR cn.state IS NULL)" +
      node_validity(input) + " ORDER BY bm25(search_index), search_index.write_cursor";
  // Without a per-row check the cut can go into the statement itself.
  if (keep && !accept) sql += " LIMIT " + std::to_string(*keep);
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_lexical(*stmt, input, !input.include_out_of_window); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<SearchHit> hits;
  if (keep && *keep == 0) return hits;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      if (first) return std::unexpected(row.error());  // the query did not start
      break;                                           // a stepping error ends the list
    }
    first = false;
    if (!*row) break;
    auto hit = read_row(*stmt, SearchBranch::Text);
    if (!hit) continue;
    if (accept) {
      auto accepted = accept(*hit);
      if (!accepted) return std::unexpected(accepted.error());
      if (!*accepted) continue;
    }
    hits.push_back(std::move(*hit));
    if (keep && hits.size() >= *keep) break;
  }
  return hits;
}

sql::SqlResult<std::vector<SearchHit>> node_lexical_rank_form(sql::Connection& connection, const LexicalInput& input,
                                                              uint64_t k) {
  const std::string sql =
      "SELECT search_index.body, search_index.kind, search_index.write_cursor, bm25(search_index), cn.logical_id, "
      "cn.source_id FROM search_index LEFT JOIN canonical_nodes cn ON cn.write_cursor = search_index.write_cursor "
      "WHERE search_index MATCH ?1 AND cn.superseded_at IS NULL AND (cn.state = 'active' OR cn.state IS NULL)" +
      node_validity(input) + " AND rank MATCH 'bm25()' ORDER BY rank";
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_lexical(*stmt, input, !input.include_out_of_window); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<SearchHit> hits;
  if (k == 0) return hits;
  std::optional<int64_t> boundary;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto hit = read_row(*stmt, SearchBranch::Text);
    if (!hit) return sql::sql_failure(sql::SqliteError::kNotSqlite, "unreadable row in the rank form");
    const int64_t key = total_order_key(hit->score);
    if (hits.size() >= k && key != *boundary) break;
    hits.push_back(std::move(*hit));
    if (hits.size() == k) boundary = key;
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    const int64_t ka = total_order_key(a.score);
    const int64_t kb = total_order_key(b.score);
    if (ka != kb) return ka < kb;
    return a.write_cursor < b.write_cursor;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

sql::SqlResult<bool> edge_index_is_empty(sql::Connection& connection) {
  auto value = connection.query_int64("SELECT NOT EXISTS(SELECT 1 FROM search_index_edges LIMIT 1)");
  if (!value) return std::unexpected(value.error());
  return value->value_or(0) != 0;
}

std::vector<SearchHit> edge_lexical_arm(sql::Connection& connection, const LexicalInput& input) {
  const std::string sql =
      "SELECT sei.body, sei.kind, sei.write_cursor, bm25(search_index_edges), ce.logical_id, ce.source_id "
      "FROM search_index_edges sei JOIN canonical_edges ce ON ce.write_cursor = sei.write_cursor "
      "WHERE search_index_edges MATCH ?1 AND ce.superseded_at IS NULL" +
      edge_validity_sql("ce", 2) + " ORDER BY bm25(search_index_edges), sei.write_cursor";
  std::vector<SearchHit> hits;
  auto stmt = connection.prepare_cached(sql);
  if (!stmt || !bind_lexical(*stmt, input, true)) return hits;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;  // not started, done, or a stepping error: the list ends
    if (auto hit = read_row(*stmt, SearchBranch::TextEdge)) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace korvane
