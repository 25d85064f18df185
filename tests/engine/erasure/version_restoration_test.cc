// Erasing the source of a logical id's current version: the newest version written under
// another source becomes current again, readable, searchable by its text, its attribute
// projection and its vector, as if it had been written last.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/projection/projection_registry.h"
#include "engine/read/graph_traversal.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {
namespace {

class VersionRestorationTest : public EngineTest {
 protected:
  void SetUp() override {
    reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(16)});
    declare_text_projection_and_note_vectors(*engine, "title");
  }

  static NodeWrite note(const std::string& logical_id, const std::string& title, const std::string& source) {
    return make_node("note", R"({"title":")" + title + R"("})", logical_id, source);
  }
  uint64_t write_ok(std::vector<PreparedWrite> items) {
    auto receipt = write(std::move(items));
    EXPECT_TRUE(receipt.has_value());
    return receipt ? receipt->cursor : 0;
  }
  // The write cursor of the id's current active version, -1 when it has none.
  int64_t current(const std::string& logical_id) {
    auto read = engine->read_get(logical_id, ReadView{});
    EXPECT_TRUE(read.has_value());
    return read && *read ? (*read)->write_cursor : -1;
  }
  // The write cursors of the hits for a query, by whatever arm found them.
  std::vector<uint64_t> hits(const std::string& query, bool vector_only = false) {
    std::vector<uint64_t> cursors;
    auto add = [&](const Result<SearchResult>& result) {
      EXPECT_TRUE(result.has_value()) << query;
      if (!result) return;
      for (const SearchHit& hit : result->results) {
        if (!vector_only || hit.branch == SearchBranch::Vector) cursors.push_back(hit.write_cursor);
      }
    };
    HybridSearchRequest request;
    request.query = query;
    add(engine->search_reranked_view_with_limit(request));
    if (!vector_only) add(engine->search_projected_text_with_limit(query, "title", nullptr, ReadView{}, 10));
    return cursors;
  }
  static bool holds(const std::vector<uint64_t>& cursors, uint64_t cursor) {
    return std::find(cursors.begin(), cursors.end(), cursor) != cursors.end();
  }
  int64_t rows_of(uint64_t cursor, const std::string& table) {
    return count("SELECT COUNT(*) FROM " + table + " WHERE write_cursor = " + std::to_string(cursor));
  }
};

TEST_F(VersionRestorationTest, TheNewestSurvivingVersionBecomesCurrentWithItsDerivedRows) {
  const uint64_t monday = write_ok({note("deploy", "rotates every Monday", "chat-1")});
  const uint64_t wednesday = write_ok({note("deploy", "rotates every Wednesday", "chat-3")});
  write_ok({note("deploy", "rotates every Tuesday", "chat-2"), note("deploy", "rotates every Friday", "chat-2")});
  ASSERT_TRUE(engine->drain(30'000).has_value());

  auto report = engine->erase_source("chat-2");
  ASSERT_TRUE(report.has_value()) << report.error().code_name();
  EXPECT_EQ(report->nodes_excised, 2u);
  EXPECT_EQ(current("deploy"), static_cast<int64_t>(wednesday));
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'deploy' AND superseded_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE write_cursor = " + std::to_string(monday) +
                  " AND superseded_at IS NOT NULL"),
            1);  // the older version stays superseded

  // Its rows as a write makes them: one of each, none of the older version's.
  for (const char* table : {"search_index", "search_index_v2", "canonical_attributes", "property_search_index"}) {
    EXPECT_EQ(rows_of(wednesday, table), 1) << table;
  }
  EXPECT_EQ(rows_of(monday, "canonical_attributes"), 0);
  EXPECT_EQ(text("SELECT attr_value FROM canonical_attributes WHERE write_cursor = " + std::to_string(wednesday)),
            "rotates every Wednesday");

  const auto found = hits("Wednesday");
  EXPECT_EQ(std::count(found.begin(), found.end(), wednesday), 2);  // the hybrid and the attribute search
  EXPECT_FALSE(holds(hits("Monday"), monday));
  EXPECT_TRUE(holds(hits("qqqq", /*vector_only=*/true), wednesday));
  EXPECT_EQ(rows_of(wednesday, "_korvane_vector_rows"), 1);
  EXPECT_TRUE(engine->drain(30'000).has_value());

  // The restored version survives a reopen, which re-derives the attribute rows.
  reopen(CustomEmbedderChoice{std::make_shared<FakeEmbedder>(16)});
  EXPECT_EQ(current("deploy"), static_cast<int64_t>(wednesday));
  EXPECT_EQ(rows_of(wednesday, "property_search_index"), 1);
}

TEST_F(VersionRestorationTest, OnlyIdsWhoseCurrentVersionWentChange) {
  const uint64_t kept = write_ok({note("a", "a from chat-2", "chat-2"), note("a", "a from chat-1", "chat-1"),
                                  note("b", "b only in chat-2", "chat-2"), note("c", "c from chat-1", "chat-1")});
  const uint64_t a_current = kept - 2;
  const uint64_t c_current = kept;
  const uint64_t deleted = write_ok({note("d", "d from chat-1", "chat-1")});
  ASSERT_TRUE(engine->transition("d", LifecycleState::Deleted, std::nullopt).has_value());
  write_ok({note("d", "d from chat-2", "chat-2")});
  ASSERT_TRUE(engine->drain(30'000).has_value());

  ASSERT_TRUE(engine->erase_source("chat-2").has_value());
  EXPECT_EQ(current("a"), static_cast<int64_t>(a_current));
  EXPECT_EQ(current("c"), static_cast<int64_t>(c_current));
  EXPECT_EQ(current("b"), -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'b'"), 0);
  for (uint64_t cursor : {a_current, c_current}) EXPECT_EQ(rows_of(cursor, "search_index"), 1);

  // A version in the deleted state comes back deleted: current, without attribute rows.
  EXPECT_EQ(text("SELECT state FROM canonical_nodes WHERE logical_id = 'd' AND superseded_at IS NULL"), "deleted");
  EXPECT_EQ(rows_of(deleted, "canonical_attributes"), 0);
  EXPECT_EQ(current("d"), -1);  // the default view shows active rows only
  EXPECT_TRUE(engine->purge("d").has_value());
}

// A superseded version keeps its full-text rows (and a node its vector): the restoration
// writes only what it lacks, so the text leaves no second copy behind and costs no
// full-text delete.
TEST_F(VersionRestorationTest, ARestoredVersionKeepsTheFullTextRowsItHad) {
  write_ok({note("a", "a", "keep"), note("b", "b", "keep")});
  const uint64_t node = write_ok({note("deploy", "rotates every Monday", "chat-1")});
  EdgeWrite first = make_edge("a", "b", std::optional<std::string>("key link Monday"), std::nullopt);
  first.source_id = "chat-1";
  const uint64_t edge = write_ok({first});
  EdgeWrite second = make_edge("a", "b", std::optional<std::string>("Tuesday"), std::nullopt);
  second.source_id = "chat-2";
  write_ok({note("deploy", "rotates every Tuesday", "chat-2"), second});
  // Later rows keep the highest full-text row ids, so a row written again would get a new one.
  EdgeWrite later = make_edge("b", "a", std::optional<std::string>("a later link"), std::nullopt);
  later.source_id = "keep";
  write_ok({note("later", "a later note", "keep"), later});
  ASSERT_TRUE(engine->drain(30'000).has_value());
  auto rowids = [&] {
    std::vector<std::string> out;
    for (const auto& [table, cursor] : {std::pair{"search_index", node}, std::pair{"search_index_v2", node},
                                        std::pair{"search_index_edges", edge}}) {
      out.push_back(text(std::string("SELECT group_concat(rowid) FROM ") + table + " WHERE write_cursor = " +
                         std::to_string(cursor)));
    }
    out.push_back(text("SELECT group_concat(rowid) FROM _korvane_vector_rows WHERE write_cursor = " +
                       std::to_string(node)));
    return out;
  };
  const auto before = rowids();
  for (const std::string& rowid : before) ASSERT_NE(rowid, "<null>");

  ASSERT_TRUE(engine->erase_source("chat-2").has_value());
  EXPECT_EQ(rowids(), before);
  EXPECT_EQ(current("deploy"), static_cast<int64_t>(node));
  EXPECT_TRUE(holds(hits("Monday"), node));
  EXPECT_EQ(rows_of(node, "canonical_attributes"), 1);
  ASSERT_TRUE(engine->drain(30'000).has_value());
  EXPECT_EQ(rows_of(edge, "_korvane_vector_rows"), 1);  // the edge's vector, lost with its supersession, is back
}

// Edges supersede by logical id, and an edge with a body also supersedes the current
// edges of its endpoints and kind. Erasing "chat-2" makes current again exactly the
// surviving edges that no surviving later edge would have superseded.
struct EdgeVersion {
  const char* source;
  const char* logical_id;  // nullptr: none
  const char* body;        // nullptr: none
  const char* to = "b";
};
struct EdgeRestorationCase {
  const char* name;
  std::vector<EdgeVersion> edges;
  std::vector<size_t> current_after;  // indexes into `edges`
};

TEST_F(VersionRestorationTest, TheNewestSurvivingEdgeBecomesCurrentWhereNoLaterEdgeSupersedesIt) {
  const std::vector<EdgeRestorationCase> cases = {
      {"by logical id", {{"chat-1", "e", nullptr}, {"chat-2", "e", nullptr}}, {0}},
      {"by endpoints and kind", {{"chat-1", nullptr, "key rotates Monday"}, {"chat-2", nullptr, "Tuesday"}}, {0}},
      {"under two erased versions", {{"chat-1", "e", "key rotates Monday"}, {"chat-2", "e", "x"}, {"chat-2", "e", "y"}},
       {0}},
      {"the newest survivor only", {{"chat-1", "e", "Sunday"}, {"chat-3", "e", "key rotates Monday"},
                                     {"chat-2", "e", "Tuesday"}}, {1}},
      {"a later survivor keeps it superseded", {{"chat-1", "e", "Sunday"}, {"chat-2", "e", "Tuesday"},
                                                {"chat-3", "f", "key rotates Monday"}}, {2}},
      {"a later bodiless edge of other id does not",
       {{"chat-1", nullptr, "key rotates Monday"}, {"chat-2", "f", "Tuesday"}, {"chat-3", "f", nullptr}}, {0, 2}},
      {"another endpoint is no match", {{"chat-1", "e", "key rotates Monday", "c"}, {"chat-2", "e", "Tuesday"},
                                        {"chat-3", nullptr, "Friday"}}, {0, 2}},
  };
  for (const EdgeRestorationCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* source : {"chat-1", "chat-3", "keep"}) {  // each case starts afresh
      ASSERT_TRUE(engine->erase_source(source).has_value());
    }
    write_ok({note("a", "a", "keep"), note("b", "b", "keep"), note("c", "c", "keep")});
    std::vector<uint64_t> cursors;
    for (const EdgeVersion& v : c.edges) {
      EdgeWrite edge = make_edge("a", v.to, v.body ? std::optional<std::string>(v.body) : std::nullopt,
                                 v.logical_id ? std::optional<std::string>(v.logical_id) : std::nullopt);
      edge.source_id = v.source;
      cursors.push_back(write_ok({edge}));
    }
    ASSERT_TRUE(engine->drain(30'000).has_value());
    ASSERT_TRUE(engine->erase_source("chat-2").has_value());

    std::vector<int64_t> expected;
    for (size_t i : c.current_after) expected.push_back(static_cast<int64_t>(cursors[i]));
    std::vector<int64_t> current_edges;
    {
      auto conn = open_managed_connection(engine->path());
      ASSERT_TRUE(conn.has_value());
      auto stmt = conn->prepare("SELECT write_cursor FROM canonical_edges WHERE superseded_at IS NULL ORDER BY 1");
      ASSERT_TRUE(stmt.has_value());
      while (true) {
        auto row = stmt->step();
        ASSERT_TRUE(row.has_value());
        if (!*row) break;
        current_edges.push_back(stmt->column_int64(0));
      }
    }
    EXPECT_EQ(current_edges, expected);

    // Each current edge is walked, and has its full-text row and its vector.
    std::set<std::string> walked;
    auto neighbours = engine->graph_neighbors("a", 1, TraversalDirection::Outgoing, ReadView{});
    ASSERT_TRUE(neighbours.has_value());
    for (const NodeRecord& node : *neighbours) walked.insert(node.logical_id);
    std::set<std::string> targets;
    for (size_t i : c.current_after) targets.insert(c.edges[i].to);
    EXPECT_EQ(walked, targets);
    ASSERT_TRUE(engine->drain(30'000).has_value());
    for (size_t i : c.current_after) {
      const bool has_body = c.edges[i].body != nullptr;
      EXPECT_EQ(rows_of(cursors[i], "search_index_edges"), has_body ? 1 : 0) << i;
      EXPECT_EQ(rows_of(cursors[i], "_korvane_vector_rows"), has_body ? 1 : 0) << i;
      EXPECT_EQ(rows_of(cursors[i], "_korvane_projection_terminal"), 1) << i;
    }
  }
}

}  // namespace
}  // namespace korvane::testing
