// Searches through the engine: refusals and their order, the lexical arms with the
// metadata filter (filtered before the cut), the graph arm, explanations that add up,
// telemetry lines and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine/store/connection_setup.h"
#include "engine/projection/projection_registry.h"
#include "engine/projection/vector_table.h"
#include "engine/search/search_reply.h"
#include "engine/search/search_request.h"
#include "support/engine_fixture.h"

namespace korvane {
namespace {

using korvane::testing::make_edge;
using korvane::testing::make_node;

class SearchTest : public korvane::testing::EngineTest {
 protected:
  void write_ok(std::vector<PreparedWrite> items) {
    auto receipt = write(std::move(items));
    ASSERT_TRUE(receipt.has_value()) << receipt.error().code_name();
  }

  Result<SearchResult> hybrid(std::string query, uint64_t limit = 10, std::optional<SearchFilter> filter = {},
                              bool graph = false, bool explain = false) {
    HybridSearchRequest request;
    request.query = std::move(query);
    request.limit = limit;
    request.filter = std::move(filter);
    request.use_graph_arm = graph;
    request.explain = explain;
    return engine->search_reranked_view_with_limit(request);
  }

  static std::vector<std::string> bodies(const SearchResult& result) {
    std::vector<std::string> out;
    for (const SearchHit& hit : result.results) out.push_back(hit.body);
    return out;
  }

  // Runs SQL on a connection of the test's own.
  void exec(const std::string& sql) {
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    auto done = conn->execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
};

TEST_F(SearchTest, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::function<Result<SearchResult>()> call;
    ErrorCode code;
    std::string message;
  };
  ReadView superseded;
  superseded.include_superseded = true;
  ReadView both = superseded;
  both.include_inactive = true;
  // Distinct words up to exactly 64 KiB, then one byte more.
  std::string at_limit;
  for (int i = 0; at_limit.size() < 65536; ++i) at_limit += "w" + std::to_string(i) + " ";
  at_limit.resize(65536, 'x');
  const std::string oversized = at_limit + "y";
  const std::string view_tail =
      " is not supported on the search path; search hydrates from projection indexes that are not version-complete, "
      "so only the validity axis (valid_as_of / include_out_of_window) is honoured. Use read_list for history.";
  const std::vector<Case> cases = {
      {"limit 0", [&] { return engine->search_text_only_view_with_limit("x", {}, 0); }, ErrorCode::InvalidArgumentError,
       "search result limit must be an integer in 1..=100; got 0"},
      {"limit 101 hybrid", [&] { return hybrid("x", 101); }, ErrorCode::InvalidArgumentError,
       "search result limit must be an integer in 1..=100; got 101"},
      {"view", [&] { return engine->search_text_only_view_with_limit("x", superseded, 5); },
       ErrorCode::InvalidArgumentError, "ReadView.include_superseded" + view_tail},
      {"both switches", [&] { return engine->search_text_only_view_with_limit("x", both, 5); },
       ErrorCode::InvalidArgumentError, "ReadView.include_superseded + include_inactive" + view_tail},
      {"blank", [&] { return hybrid(" \t\u3000"); }, ErrorCode::WriteValidationError,
       "search query is blank (empty or only white space)"},
      {"NUL", [&] { return engine->search_text_only_view_with_limit(std::string("a\0b", 3), {}, 5); },
       ErrorCode::WriteValidationError, "search query holds a NUL byte"},
      {"ill-formed UTF-8", [&] { return hybrid("caf\xC3"); }, ErrorCode::WriteValidationError,
       "search query is not well-formed UTF-8"},
      {"query past 64 KiB, text-only", [&] { return engine->search_text_only_view_with_limit(oversized, {}, 5); },
       ErrorCode::InvalidArgumentError, "search query must be at most 65536 bytes; got 65537"},
      {"query past 64 KiB, hybrid", [&] { return hybrid(oversized); }, ErrorCode::InvalidArgumentError,
       "search query must be at most 65536 bytes; got 65537"},
      {"query past 64 KiB, projected text",
       [&] { return engine->search_projected_text_with_limit(oversized, "title", nullptr, {}, 5); },
       ErrorCode::InvalidArgumentError, "search query must be at most 65536 bytes; got 65537"},
  };
  for (const Case& c : cases) {
    auto outcome = c.call();
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().code(), c.code) << c.name;
    EXPECT_EQ(outcome.error().text(), c.message) << c.name;
  }
  EXPECT_TRUE(engine->search_text_only_view_with_limit(" x ", {}, 100).has_value());
  EXPECT_TRUE(engine->search_text_only_view_with_limit(at_limit, {}, 100).has_value());
  EXPECT_TRUE(hybrid(at_limit).has_value());

  engine->close();
  // The limit is checked before the closing flag; everything else after it.
  EXPECT_EQ(engine->search_text_only_view_with_limit("x", {}, 0).error().code(), ErrorCode::InvalidArgumentError);
  EXPECT_EQ(engine->search_text_only_view_with_limit("x", {}, 5).error().code(), ErrorCode::ClosingError);
  EXPECT_EQ(hybrid("x").error().code(), ErrorCode::ClosingError);
}

TEST_F(SearchTest, LexicalRankingSkipsSupersededInactiveAndOutOfWindowRows) {
  NodeWrite expired = make_node("note", "apple orchard expired", "n-expired");
  expired.valid_until = 1000;
  NodeWrite pending = make_node("note", "apple pending", "n-pending");
  pending.state = InitialState::Pending;
  write_ok({make_node("note", "apple apple apple pie", "n-1"), make_node("note", "apple cider", "n-2"),
            make_node("note", "banana bread"), make_node("note", "apple old", "n-3"), expired, pending});
  write_ok({make_node("note", "apple new version", "n-3")});  // supersedes "apple old"

  auto found = engine->search_text_only_view_with_limit("Apple?", {}, 10);
  ASSERT_TRUE(found.has_value());
  const auto got = bodies(*found);
  EXPECT_EQ(got.front(), "apple apple apple pie");
  EXPECT_EQ(std::count(got.begin(), got.end(), "apple old"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "apple pending"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "apple orchard expired"), 0);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(found->results.front().id, "n-1");
  EXPECT_EQ(found->results.front().branch, SearchBranch::Text);

  ReadView past;
  past.valid_as_of = 500;
  auto then = engine->search_text_only_view_with_limit("orchard", past, 10);
  ASSERT_TRUE(then.has_value());
  EXPECT_EQ(bodies(*then), std::vector<std::string>{"apple orchard expired"});
}

// The text-only search reads FTS5's rank order up to 100 rows plus every row tied with
// the 100th, then orders ties by write cursor: equal scores keep the oldest rows.
TEST_F(SearchTest, TextOnlyTiesAtTheCutKeepTheSmallestWriteCursors) {
  std::vector<PreparedWrite> items;
  for (int i = 105; i >= 1; --i) {
    char body[16];
    std::snprintf(body, sizeof body, "tie x%03d", i);
    items.push_back(make_node("note", body));
  }
  write_ok(items);  // "tie x105" has cursor 1, ..., "tie x001" cursor 105
  auto found = engine->search_text_only_view_with_limit("tie", {}, 100);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->results.size(), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(found->results[i].write_cursor, i + 1);
}

// The edge arm reads a head in FTS5's rank order, where tied rows come in no set order: all
// rows tied with the last one are read and ordered by write cursor, as the full order has it.
TEST_F(SearchTest, EdgeArmHeadKeepsTheFullOrderAtTies) {
  std::vector<PreparedWrite> items = {make_node("note", "plain a", "a"), make_node("note", "plain b", "b")};
  // Each edge ends at its own node (edges with the same ends and kind supersede each other).
  for (int i = 105; i >= 1; --i) {
    char body[16];
    std::snprintf(body, sizeof body, "ridge x%03d", i);
    items.push_back(make_edge("a", "b" + std::to_string(i), std::string(body)));
  }
  write_ok(items);  // edge "ridge x105" has cursor 3, ..., "ridge x001" cursor 107
  auto found = engine->search_text_only_view_with_limit("ridge", {}, 100);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->results.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(found->results[i].write_cursor, i + 3);
    EXPECT_EQ(found->results[i].branch, SearchBranch::TextEdge);
  }
}

// A filtered search without a query vector used to cut the node list to `limit` before
// the filter, losing matches that exist further down.
TEST_F(SearchTest, FilterIsAppliedBeforeTheCut) {
  std::vector<PreparedWrite> items;
  for (int i = 0; i < 8; ++i) items.push_back(make_node("note", "comet comet comet tail " + std::to_string(i)));
  items.push_back(make_node("todo", "comet sighting todo", "t-1"));
  items.push_back(make_node("todo", "comet report todo", "t-2"));
  write_ok(items);
  SearchFilter filter;
  filter.kind = "todo";
  auto found = hybrid("comet", 2, filter);
  ASSERT_TRUE(found.has_value());
  auto got = bodies(*found);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"comet report todo", "comet sighting todo"}));

  filter.kind.reset();
  filter.source_type = "todo";
  EXPECT_EQ(hybrid("comet", 1, filter)->results.size(), 1u);
  filter.source_type = "edge_fact";
  EXPECT_TRUE(hybrid("comet", 5, filter)->results.empty());
}

TEST_F(SearchTest, UndeclaredFilterAttributeIsRefusedBeforeAnyArm) {
  write_ok({make_node("note", "zebra stripes", "z")});
  exec("INSERT INTO _korvane_projection_registry(name, roles, fts_tokenizer, vector_embedder, vector_declared, source) "
       "VALUES ('title', 'searchable', NULL, NULL, 0, NULL)");
  SearchFilter filter;
  filter.attributes = {{"ti\"tle", "x"}};
  auto refused = hybrid("zebra", 5, filter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::invalid_filter(
                                 "filter attribute \"ti\\\"tle\" is not a declared `filterable` projection; declare "
                                 "it via configure_projections before filtering on it"));
  filter.attributes = {{"title", "x"}};  // declared, but only searchable
  EXPECT_EQ(hybrid("zebra", 5, filter).error().code(), ErrorCode::InvalidFilterError);
  const auto counts = engine->counters();
  EXPECT_EQ(counts.queries, 0u);
  EXPECT_EQ(counts.errors.at("InvalidFilterError"), 2u);
}

// The main statement failing to prepare used to fall back to a form without the view's
// supersession, state and validity tests. It now fails the search.
TEST_F(SearchTest, AMainLexicalFormThatCannotPrepareFailsTheSearch) {
  write_ok({make_node("note", "walrus one", "w"), make_node("note", "walrus two", "w")});
  exec("ALTER TABLE canonical_nodes RENAME COLUMN superseded_at TO superseded_when");
  recorder->take_events();
  auto failed = engine->search_text_only_view_with_limit("walrus", {}, 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ErrorCode::StorageError);
  auto events = recorder->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "SQLITE_UNKNOWN");  // SQLITE_ERROR (1) has no name of its own
  EXPECT_EQ(events[0].source, lifecycle::EventSource::Sqlite);
}

TEST_F(SearchTest, EdgeHitsMergeByBodyAndExplanationsAddUp) {
  write_ok({make_node("note", "otter den by the river", "a"), make_node("note", "otter otter family", "b"),
            make_edge("a", "b", std::string("otter den by the river")),
            make_edge("b", "a", std::string("beavers swim"), std::string("e-1"))});
  auto found = hybrid("otter river", 10, {}, false, true);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->explanation.has_value());
  const Explanation& ex = *found->explanation;
  ASSERT_EQ(ex.per_hit.size(), found->results.size());
  // The edge with the node's body merged into the node hit; "beavers swim" matches nothing.
  EXPECT_EQ(found->results.size(), 2u);
  EXPECT_EQ(ex.trace.text_hits, 3u);
  EXPECT_EQ(ex.trace.vector_hits, 0u);
  EXPECT_EQ(ex.trace.embedder_id, "korvane-bge-small-en-v1.5@5c38ec7c405ec4b44b94cc5a9bb96e735b38267a (dim=384)");
  EXPECT_EQ(ex.trace.k, 10u);
  EXPECT_FALSE(ex.trace.ce_active);
  for (size_t i = 0; i < ex.per_hit.size(); ++i) {
    const PerHitExplain& e = ex.per_hit[i];
    const SearchHit& hit = found->results[i];
    EXPECT_EQ(e.id, hit.write_cursor);
    EXPECT_EQ(e.arm, hit.branch);
    EXPECT_FALSE(e.vector_rank.has_value());
    EXPECT_FALSE(e.graph_rank.has_value());
    ASSERT_TRUE(e.text_rank.has_value());
    EXPECT_DOUBLE_EQ(e.fused_score, e.blended);
    EXPECT_DOUBLE_EQ(e.blended, hit.score);
  }
  // The merged hit's fused score is its best lexical place alone: the edge, a copy of the
  // node's body further down the same arm, takes its place there but adds nothing.
  const double merged = found->results[0].body == "otter den by the river" ? found->results[0].score
                                                                            : found->results[1].score;
  EXPECT_DOUBLE_EQ(merged, 3.0 / 31.0);
  EXPECT_DOUBLE_EQ(ex.per_hit[0].fused_score, 3.0 / (31.0 + *ex.per_hit[0].text_rank));
}

TEST_F(SearchTest, GraphArmAddsLinkedNodesByDepth) {
  // q matches only the edge s->t and the node "s"; the chain t-u-v-w-x hangs off t.
  write_ok({make_node("note", "seed quasar", "s"), make_node("note", "plain t", "t"), make_node("unknown", "plain u", "u"),
            make_node("note", "plain v", "v"), make_node("note", "plain w", "w"), make_node("note", "plain x", "x"),
            make_edge("s", "t", std::string("quasar link")), make_edge("t", "u"), make_edge("u", "v"),
            make_edge("v", "w"), make_edge("w", "x")});
  auto found = hybrid("quasar", 20, {}, true, true);
  ASSERT_TRUE(found.has_value());
  std::map<std::string, const SearchHit*> by_body;
  for (const SearchHit& hit : found->results) by_body[hit.body] = &hit;
  ASSERT_TRUE(by_body.contains("plain t"));
  EXPECT_EQ(by_body["plain t"]->branch, SearchBranch::GraphArm);
  EXPECT_TRUE(by_body.contains("plain u"));
  EXPECT_TRUE(by_body.contains("plain v"));
  EXPECT_TRUE(by_body.contains("plain w"));   // depth 3 from t (seed at depth 0)
  EXPECT_FALSE(by_body.contains("plain x"));  // depth 4: never looked up
  // "seed quasar" is already in the lexical list: traversed, not returned by the arm.
  EXPECT_EQ(found->explanation->trace.graph_hits, 4u);
  EXPECT_TRUE(found->explanation->trace.use_graph_arm);
  // In the second pass the first fused list counts by position; a hit found only by the
  // graph arm has exactly its graph term, a lexical-only hit its first-list term.
  for (size_t i = 0; i < found->results.size(); ++i) {
    const PerHitExplain& e = found->explanation->per_hit[i];
    if (e.graph_rank && !e.text_rank) {
      EXPECT_DOUBLE_EQ(e.fused_score, 1.0 / (31.0 + *e.graph_rank));
      EXPECT_EQ(e.arm, SearchBranch::GraphArm);
    }
  }
  // "plain t" (depth 1 from the seed s, met through the edge s->t) scores above "plain w".
  const auto pos = [&](const std::string& body) {
    return std::find(found->results.begin(), found->results.end(), *by_body[body]) - found->results.begin();
  };
  EXPECT_LT(pos("plain t"), pos("plain w"));
}

// The graph arm used to seed from an unfiltered match and return whatever it reached, so a
// filtered search returned rows that fail the filter. "jaguar" matches only the note n1;
// the walk from it reaches t1, d1 (depth 1) and n2 (depth 2). The batches are given their
// times: n1 and t1 at 500, d1 at 100, n2 and the edges at 700. Vector rows exist for n1,
// t1 and d1 only; a status is read from the body.
TEST_F(SearchTest, GraphArmHitsHoldEveryFilterField) {
  ProjectionSpec topic;
  topic.name = "topic";
  topic.roles = {ProjectionRole::Filterable};
  ASSERT_TRUE(engine->configure_projections({topic}, {}));
  const std::string n1 = R"({"text":"jaguar seen near the river","topic":"wild","status":"open"})";
  const std::string t1 = R"({"text":"buy a collar","topic":"pets","status":"open"})";
  const std::string d1 = R"({"text":"field guide","topic":"pets","status":"done"})";
  const std::string n2 = R"({"text":"walk by the lake","status":"done"})";
  auto first = write({make_node("note", n1, "n1"), make_node("todo", t1, "t1")});
  auto second = write({make_node("doc", d1, "d1")});
  auto third = write({make_node("note", n2, "n2"), make_edge("n1", "t1"), make_edge("n1", "d1"), make_edge("t1", "n2")});
  ASSERT_TRUE(first && second && third);
  const std::vector<uint64_t> cursors = {first->row_cursors[0], first->row_cursors[1], second->row_cursors[0]};
  exec("UPDATE _korvane_batch_times SET created_at = 500 WHERE first_cursor = " + std::to_string(cursors[0]));
  exec("UPDATE _korvane_batch_times SET created_at = 100 WHERE first_cursor = " + std::to_string(cursors[2]));
  exec("UPDATE _korvane_batch_times SET created_at = 700 WHERE first_cursor = " +
       std::to_string(third->row_cursors[0]));
  {
    auto conn = open_managed_connection(engine->path());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(ensure_vector_partition(*conn, 384));
  }
  std::string zeros = "[0";
  for (int i = 1; i < 384; ++i) zeros += ",0";
  zeros += "]";
  // The vector rows' own times and statuses are not the rows': they are left out.
  const auto vector_row = [&](uint64_t cursor, const char* kind) {
    exec("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, created_at, status, live, " +
         attr_vec0_column("topic") + ") VALUES(" + std::to_string(cursor) + ", vec_f32('" + zeros +
         "'), vec_quantize_binary(vec_f32('" + zeros + "')), '" + kind + "', '" + kind + "', 9999999999, 'x', 1, '')");
  };
  vector_row(cursors[0], "note");
  vector_row(cursors[1], "todo");
  vector_row(cursors[2], "doc");

  struct Case {
    const char* name;
    SearchFilter filter;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases(6);
  cases[0] = {"kind", {}, {t1}};
  cases[0].filter.kind = "todo";
  cases[1] = {"source type (doc maps to article)", {}, {d1}};
  cases[1].filter.source_type = "article";
  cases[2] = {"attribute", {}, {d1, t1}};
  cases[2].filter.attributes = {{"topic", "pets"}};
  cases[3] = {"created after", {}, {n1, t1, n2}};
  cases[3].filter.created_after = 300;
  cases[4] = {"status", {}, {d1, n2}};
  cases[4].filter.status = "done";
  cases[5] = {"status and created after", {}, {n2}};
  cases[5].filter.status = "done";
  cases[5].filter.created_after = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = hybrid("jaguar", 10, c.filter, true);
    ASSERT_TRUE(found.has_value());
    auto got = bodies(*found);
    std::sort(got.begin(), got.end());
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
  // Unfiltered, the walk returns all four.
  EXPECT_EQ(hybrid("jaguar", 10, {}, true)->results.size(), 4u);
}

// Two stored rows with one body merge into one hit; the arms used to stop at `limit` rows,
// so the merged list came back short although more matching rows existed.
TEST_F(SearchTest, TheLimitIsFilledAfterEqualBodiesMerge) {
  write_ok({make_node("note", "heron heron", "a"), make_node("note", "heron heron", "b"),
            make_node("note", "heron third entry words"), make_node("note", "heron fourth entry words")});
  auto found = hybrid("heron", 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->results.size(), 2u);
  auto text_only = engine->search_text_only_view_with_limit("heron", {}, 2);
  ASSERT_TRUE(text_only.has_value());
  EXPECT_EQ(text_only->results.size(), 2u);
  EXPECT_EQ(bodies(*found), bodies(*text_only));
}

// A weak match stored twice ranked at 9 and 10 in the lexical arm; its two places used to
// add up (3/39 + 3/40) past the best match's one (3/31), so it came first. Now a body
// takes its best place once, whatever its copies, in both searches.
TEST_F(SearchTest, CopiesOfAWeakMatchDoNotOutrankTheBestMatch) {
  std::vector<PreparedWrite> items = {make_node("note", "kestrel kestrel kestrel", "best")};
  for (int i = 0; i < 7; ++i) {
    items.push_back(make_node("note", "kestrel with some filler words number " + std::to_string(i)));
  }
  const std::string weak = "kestrel with many more filler words around it at the very end";
  items.push_back(make_node("note", weak));
  items.push_back(make_node("note", weak));
  write_ok(items);
  auto text_only = engine->search_text_only_view_with_limit("kestrel", {}, 10);
  auto found = hybrid("kestrel", 10);
  ASSERT_TRUE(text_only.has_value() && found.has_value());
  for (const SearchResult* result : {&*text_only, &*found}) {
    const auto got = bodies(*result);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got.front(), "kestrel kestrel kestrel");
    EXPECT_EQ(got.back(), weak);  // the weakest match, though stored twice
    EXPECT_DOUBLE_EQ(result->results.front().score, 3.0 / 31.0);
    EXPECT_DOUBLE_EQ(result->results.back().score, 3.0 / 39.0);
  }
}

TEST_F(SearchTest, TelemetryRecordsEachHybridSearchAndFeedbackRefersToIt) {
  write_ok({make_node("note", "heron lake", "h-1"), make_node("note", "heron heron nest")});
  const std::string sink = dir.file("telemetry.jsonl");
  ASSERT_TRUE(engine->enable_telemetry(sink));
  ASSERT_TRUE(hybrid("heron").has_value());
  EXPECT_FALSE(hybrid("   ").has_value());  // a failed search writes nothing
  ASSERT_TRUE(engine->search_text_only_view_with_limit("heron", {}, 5).has_value());  // text-only: no record
  ASSERT_TRUE(hybrid("nothing-matches-this").has_value());
  const std::string last = engine->last_telemetry_query_id().value_or("");
  ASSERT_TRUE(last.ends_with("-1")) << last;
  const std::string q = last.substr(0, last.size() - 1);  // "q<epoch>-"
  ASSERT_TRUE(engine->record_feedback(q + "0", {1}, {2}, "human"));
  EXPECT_EQ(engine->record_feedback(q + "2", {}, {}, "x").error().text(), "unknown query_id");

  std::ifstream in(sink);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], "mark");  // the database's, first
  lines.erase(lines.begin());
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["query_id"], q + "0");
  EXPECT_EQ(first["query_chars"], 5);
  EXPECT_EQ(first["result_stable_ids"].size(), 2u);
  EXPECT_EQ(first["result_stable_ids"][1], "l:h-1");
  EXPECT_EQ(first["result_stable_ids"][0].get<std::string>().substr(0, 2), "h:");
  EXPECT_EQ(first["arm_of"].size(), 2u);
  EXPECT_EQ(lines[1].find(R"({"arm_of":{},"query_chars":20,"query_id":")" + q + R"(1","result_ids":[],)"), 0u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["type"], "feedback");

  // A sink that cannot be written: searches still answer and ids still advance.
  std::filesystem::remove(sink);
  std::filesystem::create_directory(sink);
  ASSERT_TRUE(hybrid("heron").has_value());
  EXPECT_EQ(engine->last_telemetry_query_id(), q + "2");
  const auto counts = engine->counters();
  EXPECT_EQ(counts.queries, 3u);
  EXPECT_EQ(counts.errors.at("WriteValidationError"), 1u);
}

// A projected field searched by its own index; the filter runs before the cut and
// superseded rows stay out. The index rows are put in place directly here.
TEST_F(SearchTest, ProjectedTextSearchReadsOneDeclaredField) {
  write_ok({make_node("note", "n1", "p1"), make_node("todo", "n2", "p2"), make_node("todo", "n3", "p3"),
            make_node("note", "n4", "p4")});
  write_ok({make_node("note", "n4 again", "p4")});  // supersedes cursor 4
  exec("INSERT INTO _korvane_projection_registry(name, roles, fts_tokenizer, vector_embedder, vector_declared, source) "
       "VALUES ('title', 'searchable', '', NULL, 0, '[\"title\"]'), ('tag', 'filterable', NULL, NULL, 0, NULL);"
       "INSERT INTO property_search_index(attr_value, attr_name, write_cursor) VALUES "
       "('gannet gannet', 'title', 1), ('gannet', 'title', 2), ('gannet dive', 'title', 3), ('gannet', 'title', 4),"
       "('gannet', 'other', 1);");
  auto all = engine->search_projected_text_with_limit("gannet", "title", nullptr, {}, 10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(bodies(*all), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_GT(all->results[0].score, all->results[1].score);  // the negated bm25: higher is better
  SearchFilter todo;
  todo.kind = "todo";
  auto filtered = engine->search_projected_text_with_limit("gannet", "title", &todo, {}, 1);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(bodies(*filtered), std::vector<std::string>{"n2"});
  EXPECT_EQ(engine->search_projected_text_with_limit("gannet", "nope", nullptr, {}, 10).error(),
            EngineError::invalid_filter("projected text field \"nope\" is not declared"));
  EXPECT_EQ(engine->search_projected_text_with_limit("gannet", "tag", nullptr, {}, 10).error(),
            EngineError::invalid_filter(
                "projected text field \"tag\" is not a declared `searchable` projection with property FTS"));
}

// Erasing a source rewrites the sink with the erased stable ids replaced.
TEST_F(SearchTest, ErasureRedactsTheTelemetrySink) {
  write_ok({make_node("note", "ibis marsh", "keep", "src-keep"), make_node("note", "ibis ibis wading", "gone", "src-gone")});
  const std::string sink = dir.file("telemetry.jsonl");
  ASSERT_TRUE(engine->enable_telemetry(sink));
  ASSERT_TRUE(hybrid("ibis").has_value());
  ASSERT_TRUE(engine->erase_source("src-gone").has_value());
  std::ifstream in(sink);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));  // the database's mark
  ASSERT_TRUE(std::getline(in, line));
  const auto record = nlohmann::json::parse(line);
  EXPECT_EQ(record["result_stable_ids"], (nlohmann::json{"[erased]", "l:keep"}));
  // The sink keeps working after the rewrite.
  ASSERT_TRUE(hybrid("ibis").has_value());
  EXPECT_TRUE(engine->last_telemetry_query_id().value_or("").ends_with("-1"));
}

TEST_F(SearchTest, HybridSearchEventsAndDenseState) {
  write_ok({make_node("note", "lynx", "l")});
  recorder->take_events();
  ASSERT_TRUE(hybrid("lynx").has_value());
  auto events = recorder->take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, lifecycle::EventPhase::Started);
  EXPECT_EQ(events[1].phase, lifecycle::EventPhase::Finished);
  ASSERT_FALSE(hybrid(" ").has_value());
  events = recorder->take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].surface, lifecycle::EventSurface::Query);
  EXPECT_EQ(events[1].code, "WriteValidationError");
  EXPECT_EQ(events[2].surface, lifecycle::EventSurface::Error);
  ASSERT_FALSE(hybrid("x", 0).has_value());  // a refused limit sends nothing
  EXPECT_TRUE(recorder->take_events().empty());
}

// The graph arm used to seed from the best matching rows before the filter, so rows the
// filter refuses could fill every seed place: with 20 notes that match better than the
// todo t0, t0 never seeded and its linked todo g0 was not found; with 5 it was.
TEST_F(SearchTest, GraphArmSeedsFromRowsThatPassTheFilter) {
  const std::string t0 = "a todo that mentions alpha once among other words";
  write_ok({make_node("todo", t0, "t0"), make_node("todo", "plain goal", "g0"), make_edge("t0", "g0")});
  SearchFilter todos;
  todos.kind = "todo";
  int notes = 0;
  for (int more : {5, 15}) {  // 5 notes, then 20
    std::vector<PreparedWrite> batch;
    for (int i = 0; i < more; ++i, ++notes) {
      batch.push_back(make_node("note", "alpha alpha alpha", "n" + std::to_string(notes)));
    }
    write_ok(std::move(batch));
    SCOPED_TRACE(notes);
    auto found = hybrid("alpha", 10, todos, true);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(bodies(*found), (std::vector<std::string>{t0, "plain goal"}));
  }
}

// With no edge to walk, the graph arm adds nothing: it used to hand back text matches
// past the node arm's head as seed hits, which reordered the results.
TEST_F(SearchTest, GraphArmWithoutEdgesChangesNothing) {
  std::vector<PreparedWrite> batch;
  for (int i = 0; i < 12; ++i) {
    std::string body = "alpha";
    for (int w = 0; w <= 3 * i; ++w) body += " w" + std::to_string(w);
    batch.push_back(make_node("note", body, "n" + std::to_string(i)));
  }
  write_ok(std::move(batch));
  for (uint64_t limit : {1, 2, 5, 12}) {
    SCOPED_TRACE(limit);
    auto plain = hybrid("alpha", limit);
    auto graph = hybrid("alpha", limit, {}, true);
    ASSERT_TRUE(plain.has_value() && graph.has_value());
    EXPECT_EQ(bodies(*graph), bodies(*plain));
  }
}

}  // namespace
}  // namespace korvane
