/*
 * Tests the vector search arm in two ways: the SQL text of its pre-selection, and run_vector_arm
 * over rows the DerivedRowsTest fixture inserts. node() writes a canonical node and its vector
 * row, and keeps the float vector in vectors_. expected_order ranks the allowed cursors by exact
 * L2 distance computed in the test, and each search must match that order. The cases cover ranking
 * and hydration, filters, stale rows skipped without using up the limit, a limit counted in
 * distinct bodies, edge facts, and reading past thousands of identical rows.
 */
#include "engine/search/vector_arm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "support/derived_rows_fixture.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"

namespace korvane {
namespace {

using testing::DerivedRowsTest;
using testing::kFilterable;

// The dimension of every vector here; SetUp creates the partition and attribute columns for this
// size.
constexpr uint32_t kDim = 16;

// Builds a fixed vector from a seed, with component i = sin(7*seed + 3*i + 1). Equal seeds give
// identical vectors at distance 0, and different seeds give different vectors.
std::vector<float> vec(int seed) {
  std::vector<float> v(kDim);
  for (uint32_t i = 0; i < kDim; ++i) v[i] = std::sin(static_cast<float>(seed * 7 + 3 * static_cast<int>(i) + 1));
  return v;
}

// Exact Euclidean distance, accumulated in double. It reads a.size() elements of b as well, so
// both vectors must have the same length.
double l2(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

// ?1 and ?2 carry the query, so filter parameters are numbered from ?3. The clauses come in a
// fixed order (kind, source_type, status, then attributes), and a filter that is unset adds no
// parameter.
TEST(VectorPhase1Sql, ClausesFollowTheFixedOrderWithParametersFromThree) {
  const std::string unfiltered = build_vector_phase1_sql(nullptr, 192);
  EXPECT_NE(unfiltered.find("AND live = 1\n"), std::string::npos);  // only live rows, however many stale ones
  EXPECT_EQ(unfiltered.find("?3"), std::string::npos);
  SearchFilter kind_only;
  kind_only.kind = "note";
  const std::string one = build_vector_phase1_sql(&kind_only, 192);
  EXPECT_NE(one.find("AND kind=?3\n"), std::string::npos);
  EXPECT_EQ(one.find("?4"), std::string::npos);

  SearchFilter mixed;
  mixed.attributes = {{"colour", "red"}, {"size", "L"}};
  // An empty status still adds a clause, so it takes ?4.
  mixed.status = "";
  mixed.source_type = "note";
  const std::string sql = build_vector_phase1_sql(&mixed, 200);
  const std::vector<std::string> clauses = {"AND source_type=?3", "AND status=?4",
                                            "AND " + attr_vec0_column("colour") + "=?5",
                                            "AND " + attr_vec0_column("size") + "=?6"};
  // Each search starts at the previous match, so the clauses must appear in exactly this order.
  size_t at = 0;
  for (const std::string& clause : clauses) {
    const size_t found = sql.find(clause, at);
    ASSERT_NE(found, std::string::npos) << clause << "\n" << sql;
    at = found;
  }
  // With a limit of 200, the text holds an inner "LIMIT 192" and ends with "LIMIT 200".
  EXPECT_NE(sql.find("LIMIT 192\n"), std::string::npos);
  EXPECT_TRUE(sql.ends_with("LIMIT 200"));
}

class VectorArm : public DerivedRowsTest {
 protected:
  void SetUp() override {
    DerivedRowsTest::SetUp();
    // colour is declared filterable, and reconcile_vector_attr_columns then gives the vector table
    // a column for it, which the attribute filters need.
    declare("colour", {kFilterable});
    ASSERT_TRUE(ensure_vector_partition(conn(), kDim));
    ASSERT_TRUE(reconcile_vector_attr_columns(conn(), kDim));
  }

  // A node row with a vector of `seed`, created at `created_at`; its body is its own
  // unless `body` is given.
  void node(int64_t cursor, const std::string& kind, const std::string& colour, int seed, int64_t created_at = 100,
            std::optional<std::string> body = std::nullopt) {
    // The default body embeds colour and cursor, so every node has a distinct body unless `body`
    // is given.
    insert_node(cursor, kind, body.value_or(R"({"colour":")" + colour + R"(","n":)" + std::to_string(cursor) + "}"));
    add_vector(cursor, kind, seed, created_at);
    vectors_[cursor] = vec(seed);
  }
  void add_vector(int64_t cursor, const std::string& kind, int seed, int64_t created_at = 100) {
    const std::vector<uint8_t> bytes = encode_vector_bytes(vec(seed));
    // Kind "doc" is stored with source type "article", which the source-type filter case relies
    // on. Other kinds use their kind as source type.
    auto source = kind == "doc" ? std::string("article") : kind;
    VectorRowInsert row{cursor, bytes, bytes, source, kind, created_at};
    // The insert must happen: both an error and a false (row already present) fail the test.
    ASSERT_TRUE(insert_vector_row_if_absent(conn(), row).value_or(false));
  }

  std::vector<SearchHit> search(const std::vector<float>& query, const SearchFilter* filter = nullptr,
                                uint64_t limit = 10, bool out_of_window = false) {
    const std::vector<uint8_t> q = encode_vector_bytes(query);
    // The second count is at least 10, whatever the limit. The instant 1000 makes valid_until 1000
    // and t_invalid 1000 count as past in the tests below.
    VectorArmInput input{q, q, filter, limit, std::max<uint64_t>(limit, 10), 1000, out_of_window};
    auto hits = run_vector_arm(conn(), input);
    // A failed arm fails the test, and the search returns no hits.
    EXPECT_TRUE(hits.has_value()) << hits.error().message;
    return hits.value_or(std::vector<SearchHit>{});
  }
  static std::vector<uint64_t> cursors(const std::vector<SearchHit>& hits) {
    std::vector<uint64_t> out;
    for (const SearchHit& h : hits) out.push_back(h.write_cursor);
    return out;
  }
  // The cursors an independent computation ranks first: exact L2, ascending.
  std::vector<uint64_t> expected_order(const std::vector<float>& query, const std::vector<int64_t>& allowed) {
    std::vector<std::pair<double, uint64_t>> ranked;
    for (int64_t c : allowed) ranked.emplace_back(l2(vectors_.at(c), query), static_cast<uint64_t>(c));
    std::sort(ranked.begin(), ranked.end());
    std::vector<uint64_t> out;
    for (const auto& [d, c] : ranked) out.push_back(c);
    return out;
  }

  std::map<int64_t, std::vector<float>> vectors_;
};

TEST_F(VectorArm, RanksByExactDistanceAndHydratesNodes) {
  EXPECT_TRUE(search(vec(1)).empty());  // an empty table
  // Odd cursors are notes and even ones docs, 1–4 red and 5–8 blue, each with its own cursor as
  // seed.
  for (int64_t c = 1; c <= 8; ++c) node(c, c % 2 ? "note" : "doc", c <= 4 ? "red" : "blue", static_cast<int>(c));
  const std::vector<float> query = vec(3);
  auto hits = search(query);
  ASSERT_EQ(hits.size(), 8u);
  EXPECT_EQ(cursors(hits), expected_order(query, {1, 2, 3, 4, 5, 6, 7, 8}));
  // The query is vec(3), so cursor 3 is found at distance 0 and comes first.
  EXPECT_EQ(hits[0].write_cursor, 3u);
  EXPECT_NEAR(hits[0].score, 0.0, 1e-6);
  // A hit's score is its exact L2 distance to the query.
  EXPECT_NEAR(hits[1].score, l2(vectors_[static_cast<int64_t>(hits[1].write_cursor)], query), 1e-5);
  EXPECT_EQ(hits[0].kind, "note");
  EXPECT_EQ(hits[0].branch, SearchBranch::Vector);
  EXPECT_EQ(hits[0].id_space, IdSpace::Content);  // no logical id: the body's hash
  EXPECT_EQ(hits[0].source_id, "test");
  EXPECT_EQ(search(query, nullptr, 3).size(), 3u);
}

TEST_F(VectorArm, FiltersRunInsideThePreselection) {
  for (int64_t c = 1; c <= 8; ++c) {
    // Cursors 7 and 8 are created at 500, all others at 100.
    node(c, c % 2 ? "note" : "doc", c <= 4 ? "red" : "blue", static_cast<int>(c), c <= 6 ? 100 : 500);
  }
  struct Case {
    const char* what;
    SearchFilter filter;
    std::vector<int64_t> allowed;
  };
  // created_after is inclusive: 500 keeps cursors 7 and 8, and in "combined", 100 still keeps
  // cursor 5. That case gives {5, 7}, the blue notes.
  SearchFilter by_kind, by_source, by_time, by_colour, combined, none_match;
  by_kind.kind = "doc";
  by_source.source_type = "article";
  by_time.created_after = 500;
  by_colour.attributes = {{"colour", "red"}};
  combined.kind = "note";
  combined.attributes = {{"colour", "blue"}};
  combined.created_after = 100;
  none_match.attributes = {{"colour", "green"}};
  const Case cases[] = {
      {"kind", by_kind, {2, 4, 6, 8}},       {"source type", by_source, {2, 4, 6, 8}},
      {"created_after", by_time, {7, 8}},    {"attribute", by_colour, {1, 2, 3, 4}},
      {"combined", combined, {5, 7}},        {"no match", none_match, {}},
  };
  const std::vector<float> query = vec(6);
  for (const Case& c : cases) {
    // The filtered order must equal the exact ranking of just the allowed rows.
    EXPECT_EQ(cursors(search(query, &c.filter)), expected_order(query, c.allowed)) << c.what;
  }
}

TEST_F(VectorArm, StaleCandidatesAreSkippedAndLimitCountsHits) {
  for (int64_t c = 1; c <= 9; ++c) node(c, "note", "red", static_cast<int>(c));
  const std::vector<float> query = vec(1);
  const std::vector<uint64_t> order = expected_order(query, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The three nearest rows go stale: superseded, deleted, out of their window.
  ASSERT_TRUE(conn().execute("UPDATE canonical_nodes SET superseded_at = 1 WHERE write_cursor = ?1",
                             static_cast<int64_t>(order[0])));
  ASSERT_TRUE(conn().execute("UPDATE canonical_nodes SET state = 'deleted' WHERE write_cursor = ?1",
                             static_cast<int64_t>(order[1])));
  ASSERT_TRUE(conn().execute("UPDATE canonical_nodes SET valid_until = 1000 WHERE write_cursor = ?1",
                             static_cast<int64_t>(order[2])));
  // Limit 5 returns order[3] through order[7]. The three stale rows are skipped and do not count
  // toward the limit.
  EXPECT_EQ(cursors(search(query, nullptr, 5)), std::vector<uint64_t>(order.begin() + 3, order.begin() + 8));
  // Ignoring the window brings the out-of-window row back, nothing else.
  auto relaxed = search(query, nullptr, 5, /*out_of_window=*/true);
  // The out-of-window row comes back first, nearest of all; the superseded and deleted rows stay
  // out.
  EXPECT_EQ(relaxed.front().write_cursor, order[2]);
}

// Hits with one body merge in the fusion, so the arm collects `limit` distinct bodies.
TEST_F(VectorArm, TheLimitCountsDistinctBodies) {
  for (int64_t c = 1; c <= 6; ++c) node(c, "note", "red", static_cast<int>(c), 100, 
                                         c <= 3 ? std::optional<std::string>("same body") : std::nullopt);
  const std::vector<float> query = vec(1);
  const std::vector<uint64_t> order = expected_order(query, {1, 2, 3, 4, 5, 6});
  std::vector<uint64_t> expected;
  std::set<std::string> bodies;
  // Walks the nearest-first order and keeps cursors until a second distinct body has been taken.
  // Every copy of "same body" met before that point is expected too.
  for (uint64_t c : order) {
    if (bodies.size() == 2) break;
    expected.push_back(c);
    bodies.insert(c <= 3 ? "same" : std::to_string(c));
  }
  EXPECT_EQ(cursors(search(query, nullptr, 2)), expected);
}

TEST_F(VectorArm, EdgeFactsComeBackAsTextEdgeHitsWhileValid) {
  // Edge 2 is valid and has logical id e1. Edge 3 has t_invalid 1000, which is past at the arm's
  // instant.
  node(1, "note", "red", 1);
  exec("INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id, source_id, logical_id, body, t_invalid) "
       "VALUES(2, 'knows', 'a', 'b', 'src', 'e1', '{\"fact\":\"kept\"}', NULL),"
       "      (3, 'knows', 'a', 'c', 'src', NULL, '{\"fact\":\"expired\"}', 1000)");
  add_vector(2, "edge_fact", 2);
  add_vector(3, "edge_fact", 3);
  auto hits = search(vec(2));
  ASSERT_EQ(hits.size(), 2u);
  // vec(2) is edge 2's own vector, so the edge fact is nearest. It comes back as a TextEdge hit
  // carrying the edge's logical id.
  EXPECT_EQ(hits[0].write_cursor, 2u);
  EXPECT_EQ(hits[0].kind, "edge_fact");
  EXPECT_EQ(hits[0].branch, SearchBranch::TextEdge);
  EXPECT_EQ(hits[0].id, "e1");
  EXPECT_EQ(hits[1].write_cursor, 1u);  // the edge with t_invalid at the instant is gone
}

// Many rows near the query may share one body: the arm reads past its first candidates,
// beyond the pre-selection's largest k when it must, until `limit` distinct bodies are
// held or the rows run out.
struct CopiesCase {
  const char* what;
  int64_t copies;
  uint64_t limit;
  bool filtered;  // kind "note" only: the docs among the other rows are left out
  // Names the case by `what` in gtest's output.
  friend void PrintTo(const CopiesCase& c, std::ostream* os) { *os << c.what; }
};

class VectorArmPastCopies : public VectorArm, public ::testing::WithParamInterface<CopiesCase> {};

TEST_P(VectorArmPastCopies, ReadsOnUntilLimitDistinctBodiesOrTheLastRow) {
  const CopiesCase& c = GetParam();
  int64_t cursor = 1;
  exec("BEGIN");
  // All copies share the body "same body" and the seed-1 vector, so each lies at distance 0 from
  // the query.
  for (; cursor <= c.copies; ++cursor) {
    insert_node(cursor, "note", "same body");
    add_vector(cursor, "note", 1);
  }
  exec("COMMIT");
  std::vector<int64_t> allowed;
  // Six more nodes with seeds 2 to 7 follow. Even seeds are docs, which the filtered case leaves
  // out.
  for (int seed = 2; seed <= 7; ++seed, ++cursor) {
    const bool doc = seed % 2 == 0;
    node(cursor, doc ? "doc" : "note", "red", seed);
    if (!(c.filtered && doc)) allowed.push_back(cursor);
  }
  SearchFilter notes;
  notes.kind = "note";
  const std::vector<float> query = vec(1);
  const auto hits = search(query, c.filtered ? &notes : nullptr, c.limit);
  std::vector<std::string> bodies;
  for (const SearchHit& hit : hits) {
    // Collects distinct bodies in the order the hits first show them.
    if (std::find(bodies.begin(), bodies.end(), hit.body) == bodies.end()) bodies.push_back(hit.body);
  }
  // "same body" comes first at distance 0, followed by the nearest other bodies up to the limit.
  // With limit 20 and only seven bodies, all seven are expected.
  std::vector<std::string> expected = {"same body"};
  for (uint64_t other : expected_order(query, allowed)) {
    if (expected.size() == c.limit) break;
    expected.push_back(R"({"colour":"red","n":)" + std::to_string(other) + "}");
  }
  EXPECT_EQ(bodies, expected);
  // The hits minus the distinct bodies equals copies − 1 exactly.
  EXPECT_EQ(hits.size() - bodies.size(), static_cast<size_t>(c.copies - 1));  // every copy was read
}

// 300 copies with limit 5 reach past the first candidates. 4100 copies, filtered, go beyond the
// largest k. Limit 20 exceeds the seven bodies that exist.
INSTANTIATE_TEST_SUITE_P(Cases, VectorArmPastCopies,
                         ::testing::Values(CopiesCase{"past the first candidates", 300, 5, false},
                                           CopiesCase{"past the largest k, filtered", 4100, 3, true},
                                           CopiesCase{"fewer bodies than the limit", 300, 20, false}));

}  // namespace
}  // namespace korvane
