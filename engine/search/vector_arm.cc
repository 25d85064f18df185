/*
 * Runs the vector arm of a search over vector_default: a pre-selection on the binary-quantised
 * embeddings, narrowed by the filter's columns, is rescored by exact L2 distance and hydrated into
 * node or edge hits. run_vector_arm widens the pre-selection fourfold up to kVectorCandidatesMax
 * until Hydration holds `limit` distinct bodies or the table runs out, and otherwise scans every
 * live row exactly. filter_clauses feeds both the SQL text and the bound values, so clause order
 * and parameter numbers from ?3 agree. Hydration's two cached statements are prepared once and
 * reused for every candidate.
 */
#include "engine/search/vector_arm.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "engine/store/read_view.h"
#include "engine/projection/vector_table.h"

namespace korvane {

namespace {

using FilterValue = std::variant<std::string, int64_t>;

// A vector row's rowid, which hydration treats as the write cursor, and its exact L2 distance to
// the query.
struct Candidate {
  int64_t rowid = 0;
  double l2 = 0.0;
};

// The filter's (column, operator) clauses and their values, in parameter order.
std::vector<std::pair<std::string, std::string>> filter_clauses(const SearchFilter* filter,
                                                                std::vector<FilterValue>* values) {
  // The order here (source type, kind, creation time, status, then the attribute pairs) sets the
  // parameter numbers both in the SQL and in the bindings.
  std::vector<std::pair<std::string, std::string>> clauses;
  if (filter == nullptr) return clauses;
  auto add = [&](std::string column, const char* op, FilterValue value) {
    clauses.emplace_back(std::move(column), op);
    if (values != nullptr) values->push_back(std::move(value));
  };
  if (filter->source_type) add("source_type", "=", *filter->source_type);
  if (filter->kind) add("kind", "=", *filter->kind);
  if (filter->created_after) add("created_at", ">=", *filter->created_after);
  if (filter->status) add("status", "=", *filter->status);
  // An attribute filters on its own derived column, compared with the encoded form of the value.
  for (const auto& [name, value] : filter->attributes) add(attr_vec0_column(name), "=", encode_attr_vec0_present(value));
  return clauses;
}

sql::SqlResult<void> bind_filter_value(sql::Statement& stmt, int index, const FilterValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return stmt.bind_text(index, *text);
  return stmt.bind_int64(index, std::get<int64_t>(value));
}

// The candidates of `sql` (a pre-selection or the scan) in ascending L2 order. A stepping
// error fails the arm (damage to the table's rows among them): an arm that stopped there
// would answer with fewer hits, or none, as if the table held no more.
sql::SqlResult<std::vector<Candidate>> select_candidates(sql::Connection& conn, const VectorArmInput& input,
                                                         const std::string& sql) {
  std::vector<FilterValue> values;
  filter_clauses(input.filter, &values);
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Two more for ?1 and ?2, the sign-bit and raw query blobs: a filter on kind and status expects
  // four parameters.
  const int expected = static_cast<int>(values.size()) + 2;
  if (sqlite3_bind_parameter_count(stmt->raw()) != expected) {
    return sql::sql_failure(SQLITE_RANGE, sqlite3_errstr(SQLITE_RANGE));  // parameters and values disagree
  }
  if (auto ok = stmt->bind_blob(1, input.sign_bits_query); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_blob(2, input.raw_query); !ok) return std::unexpected(ok.error());
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto ok = bind_filter_value(*stmt, static_cast<int>(i) + 3, values[i]); !ok) {
      return std::unexpected(ok.error());
    }
  }
  std::vector<Candidate> candidates;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) {
      (void)stmt->reset();
      return std::unexpected(has_row.error());
    }
    if (!*has_row) break;
    // Rows without a rowid or distance are skipped, not counted as candidates.
    if (stmt->column_is_null(0) || stmt->column_is_null(1)) continue;
    candidates.push_back({stmt->column_int64(0), stmt->column_double(1)});
  }
  (void)stmt->reset();
  return candidates;
}

// Turns candidates into hits through the two hydration statements, in candidate order,
// until `limit` distinct bodies are held: hits with one body merge in the fusion, so
// counting rows would leave the fused list short.
class Hydration {
 public:
  static sql::SqlResult<Hydration> prepare(sql::Connection& conn, const VectorArmInput& input) {
    const std::string node_sql =
        "SELECT kind, body, logical_id, source_id FROM canonical_nodes WHERE write_cursor = ?1 AND superseded_at IS "
        "NULL AND state = 'active'" +
        (input.include_out_of_window ? std::string() : node_validity_sql("canonical_nodes", 2)) + " LIMIT 1";
    const std::string edge_sql =
        "SELECT body, logical_id, source_id FROM canonical_edges WHERE write_cursor = ?1 AND superseded_at IS NULL "
        "AND body IS NOT NULL" +
        edge_validity_sql("canonical_edges", 2) + " LIMIT 1";
    auto node = conn.prepare_cached(node_sql);
    if (!node) return std::unexpected(node.error());
    auto edge = conn.prepare_cached(edge_sql);
    if (!edge) return std::unexpected(edge.error());
    return Hydration(std::move(*node), std::move(*edge), input);
  }

  // The hits of `candidates`, and whether they hold `limit` distinct bodies.
  std::pair<std::vector<SearchHit>, bool> hits(const std::vector<Candidate>& candidates) {
    std::vector<SearchHit> hits;
    std::unordered_set<std::string> bodies;
    for (const Candidate& c : candidates) {
      // Checked before hydrating, so no row beyond the one that completes `limit` distinct bodies
      // is read.
      if (bodies.size() >= input_.limit) break;
      auto hit = hydrate(c);
      // Rows with no hydrated body (superseded, inactive, out of window, non-text) are skipped.
      if (!hit) continue;
      // A repeated body is still kept as a hit but counts once toward `limit`.
      bodies.insert(hit->body);
      hits.push_back(std::move(*hit));
    }
    const bool full = bodies.size() >= input_.limit;
    return {std::move(hits), full};
  }

 private:
  Hydration(sql::Statement node, sql::Statement edge, const VectorArmInput& input)
      : node_(std::move(node)), edge_(std::move(edge)), input_(input) {}

  std::optional<SearchHit> hydrate(const Candidate& c) {
    const uint64_t cursor = static_cast<uint64_t>(c.rowid);
    (void)node_.reset();
    // ?2, the instant, is bound only when the node validity clause was added; a bind failure reads
    // as no row.
    bool bound = node_.bind_int64(1, c.rowid).has_value() &&
                 (input_.include_out_of_window || node_.bind_int64(2, input_.instant).has_value());
    auto row = bound ? node_.step() : sql::SqlResult<bool>(false);
    // A node row wins; only when none qualifies is the same cursor tried as an edge.
    if (row && *row && node_.column_type(0) == sql::kColumnText && node_.column_type(1) == sql::kColumnText) {
      return make_search_hit(node_.column_optional_text(2), node_.column_text(0), node_.column_text(1),
                             node_.column_optional_text(3), cursor, c.l2, SearchBranch::Vector);
    }
    (void)edge_.reset();
    // The edge statement always carries the validity clause, so the instant is always bound.
    bound = edge_.bind_int64(1, c.rowid).has_value() && edge_.bind_int64(2, input_.instant).has_value();
    row = bound ? edge_.step() : sql::SqlResult<bool>(false);
    if (row && *row && edge_.column_type(0) == sql::kColumnText) {
      // Edge hits get the kind "edge_fact" and the TextEdge branch even though the vector arm
      // found them.
      return make_search_hit(edge_.column_optional_text(1), "edge_fact", edge_.column_text(0),
                             edge_.column_optional_text(2), cursor, c.l2, SearchBranch::TextEdge);
    }
    return std::nullopt;
  }

  sql::Statement node_;
  sql::Statement edge_;
  // A reference: a Hydration must not outlive the VectorArmInput it was prepared with.
  const VectorArmInput& input_;
};

std::string filter_clauses_sql(const SearchFilter* filter) {
  std::string clauses;
  // Filter parameters start at ?3 after the two query blobs; a kind and a status clause give " AND
  // kind=?3" and " AND status=?4".
  int n = 3;
  for (const auto& [column, op] : filter_clauses(filter, nullptr)) {
    clauses += "\n      AND " + column + op + "?" + std::to_string(n++);
  }
  return clauses;
}

}  // namespace

std::string build_vector_phase1_sql(const SearchFilter* filter, uint64_t final_limit, uint64_t candidates) {
  // sqlite-vec's MATCH on the binary column picks `candidates` rows ordered by their distance
  // there; the outer query reorders them by exact L2 against the float query and keeps
  // final_limit.
  return "WITH candidates AS (\n    SELECT rowid FROM vector_default\n    WHERE embedding_bin MATCH "
         "vec_quantize_binary(vec_f32(?1))\n      AND live = 1" +
         filter_clauses_sql(filter) + "\n    ORDER BY distance\n    LIMIT " + std::to_string(candidates) +
         "\n)\nSELECT c.rowid, vec_distance_l2(v.embedding, vec_f32(?2)) AS l2\nFROM candidates c\nJOIN "
         "vector_default v ON v.rowid = c.rowid\nORDER BY l2\nLIMIT " +
         std::to_string(final_limit);
}

std::string build_vector_scan_sql(const SearchFilter* filter) {
  // The scan still refers to ?1 so its parameter count matches the pre-selection's, which
  // select_candidates checks before binding.
  return "SELECT rowid, vec_distance_l2(embedding, vec_f32(?2)) AS l2\nFROM vector_default\nWHERE ?1 IS NOT NULL AND "
         "live = 1" +
         filter_clauses_sql(filter) + "\nORDER BY l2";
}

sql::SqlResult<std::vector<SearchHit>> run_vector_arm(sql::Connection& conn, const VectorArmInput& input) {
  // The outer limit is never below kVectorCandidates, the requested limit or the candidate size.
  const uint64_t final_limit = std::max({kVectorCandidates, input.limit, input.candidate_size});
  std::optional<Hydration> hydration;
  // The pre-selection widens while its candidates hold fewer than `limit` distinct live
  // bodies and the table has more rows.
  for (uint64_t k = kVectorCandidates;; k = std::min(k * 4, kVectorCandidatesMax)) {
    // The outer LIMIT is at least k, so rescoring never drops any pre-selected candidate.
    auto candidates = select_candidates(conn, input, build_vector_phase1_sql(input.filter, std::max(final_limit, k), k));
    if (!candidates) return std::unexpected(candidates.error());
    // Prepared once, after the first selection succeeded, and reused by every later round and the
    // scan.
    if (!hydration) {
      auto prepared = Hydration::prepare(conn, input);
      if (!prepared) return std::unexpected(prepared.error());
      hydration.emplace(std::move(*prepared));
    }
    auto [hits, full] = hydration->hits(*candidates);
    // Fewer than k candidates means the pre-selection ran out of matching rows, so widening would
    // find nothing more.
    if (full || candidates->size() < k) return std::move(hits);
    if (k == kVectorCandidatesMax) break;
  }
  // After kVectorCandidatesMax still left `limit` unmet, every live filtered row is ranked by
  // exact L2.
  auto every_row = select_candidates(conn, input, build_vector_scan_sql(input.filter));
  if (!every_row) return std::unexpected(every_row.error());
  // Hydration is set here, since the loop prepared it before it could break.
  return hydration->hits(*every_row).first;
}

}  // namespace korvane
