// Graph neighbours and search expansion through the engine: direction, depth, the view's
// validity, cycles, a node with thousands of edges, and the liveness of expanded hits.
#include "engine/read/graph_traversal.h"
#include "engine/search/search_expansion.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/store/connection_setup.h"
#include "engine/search/search_filter.h"
#include "support/engine_fixture.h"

namespace korvane {
namespace {

using korvane::testing::make_edge;
using korvane::testing::make_node;

// Engine fixture with two helpers. write_ok uses ASSERT inside a void helper, so a failed commit
// ends only the helper and not the test. neighbours sorts the logical ids so that expectations
// never depend on the order in which nodes are visited.
class GraphTest : public korvane::testing::EngineTest {
 protected:
  void write_ok(std::vector<PreparedWrite> items) {
    auto receipt = write(std::move(items));
    ASSERT_TRUE(receipt.has_value()) << receipt.error().code_name();
  }
  // A failed traversal is only an EXPECT failure here. The helper then returns an empty list, so
  // the caller's comparison also fails and prints which case it was.
  std::vector<std::string> neighbours(const std::string& root, uint32_t depth, TraversalDirection direction,
                                      ReadView view = {}) {
    auto found = engine->graph_neighbors(root, depth, direction, view);
    EXPECT_TRUE(found.has_value());
    std::vector<std::string> ids;
    if (found) {
      for (const NodeRecord& n : *found) ids.push_back(n.logical_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST_F(GraphTest, NeighboursFollowDirectionDepthAndCycles) {
  // A and B point at each other and B points at C, so A->B->A is a cycle and C has no outgoing
  // edges.
  write_ok({make_node("note", "a", "A"), make_node("note", "b", "B"), make_node("note", "c", "C"),
            make_edge("A", "B"), make_edge("B", "A"), make_edge("B", "C")});
  struct Case {
    const char* root;
    uint32_t depth;
    TraversalDirection direction;
    Ids expected;
  };
  // Traced: outgoing from A, depth 1 gives B and depth 2 adds C. Incoming to C, depth 1 gives B
  // and depth 2 adds A. An unknown root is not an error; it gives an empty list.
  const Case cases[] = {
      {"A", 1, TraversalDirection::Outgoing, {"B"}},
      {"A", 2, TraversalDirection::Outgoing, {"B", "C"}},
      {"C", 3, TraversalDirection::Outgoing, {}},
      {"C", 1, TraversalDirection::Incoming, {"B"}},
      {"C", 2, TraversalDirection::Incoming, {"A", "B"}},
      {"A", 3, TraversalDirection::Both, {"B", "C"}},  // the cycle back to A never lists the root
      {"missing", 3, TraversalDirection::Both, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(neighbours(c.root, c.depth, c.direction), c.expected) << c.root << " depth " << c.depth;
  }
  // 0 and 4 lie just outside the accepted depths 1..3, and each is refused with a message naming
  // that depth.
  for (uint32_t depth : {0u, 4u}) {
    auto refused = engine->graph_neighbors("A", depth, TraversalDirection::Both, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "traversal depth " + std::to_string(depth) + " is out of range; must be 1, 2, or 3");
  }
}

TEST_F(GraphTest, ExpiredNodesAndInvalidEdgesAreNotEntered) {
  // M expires at 1000 and is the only way to reach N. The A->Z edge ends at 2000000000.
  NodeWrite expired = make_node("note", "m", "M");
  expired.valid_until = 1000;
  EdgeWrite ended = make_edge("A", "Z");
  ended.t_invalid = 2000000000;
  write_ok({make_node("note", "a", "A"), expired, make_node("note", "n", "N"), make_node("note", "z", "Z"),
            make_edge("A", "M"), make_edge("M", "N"), ended});
  ReadView now;
  now.valid_as_of = 1500000000;
  // At 1500000000 M is out of its window, so neither M nor N behind it is entered. Only the
  // still-valid edge to Z is followed.
  EXPECT_EQ(neighbours("A", 3, TraversalDirection::Outgoing, now), (Ids{"Z"}));
  ReadView any_window = now;
  any_window.include_out_of_window = true;
  EXPECT_EQ(neighbours("A", 3, TraversalDirection::Outgoing, any_window), (Ids{"M", "N", "Z"}));
  ReadView later;
  later.valid_as_of = 2000000000;  // t_invalid at the instant: the edge is no longer followed
  later.include_out_of_window = true;
  // The out-of-window flag does not bring back the ended edge: M and N stay, and Z drops.
  EXPECT_EQ(neighbours("A", 3, TraversalDirection::Outgoing, later), (Ids{"M", "N"}));
}

TEST_F(GraphTest, AHubWithThousandsOfEdgesAnswersAtMostFifty) {
  std::vector<PreparedWrite> items = {make_node("note", "hub", "H")};
  for (int i = 0; i < 3000; ++i) {
    items.push_back(make_node("note", "leaf " + std::to_string(i), "L" + std::to_string(i)));
    items.push_back(make_edge("H", "L" + std::to_string(i)));
  }
  write_ok(std::move(items));
  auto found = engine->graph_neighbors("H", 3, TraversalDirection::Both, {});
  ASSERT_TRUE(found.has_value());
  // Depth 3 from H could reach all 3000 leaves, but the answer stops at 50.
  EXPECT_EQ(found->size(), 50u);
  // From a leaf, H is one hop away and the other leaves are two. The cap still holds, and H is
  // among the 50.
  auto from_leaf = engine->graph_neighbors("L7", 2, TraversalDirection::Both, {});
  ASSERT_TRUE(from_leaf.has_value());
  EXPECT_EQ(from_leaf->size(), 50u);
  EXPECT_TRUE(std::any_of(from_leaf->begin(), from_leaf->end(), [](const NodeRecord& n) { return n.logical_id == "H"; }));
}

TEST_F(GraphTest, SearchExpansionKeepsLiveHitsAndCountsHops) {
  // P, Q and the P->Q edge, whose body holds the word, are the hits for "puffin". C1, S and F are
  // reached only through edges.
  write_ok({make_node("note", "puffin colony", "P"), make_node("note", "puffin beak", "Q"),
            make_node("note", "cliff", "C1"), make_node("note", "sea", "S"), make_node("note", "far", "F"),
            make_edge("P", "C1"), make_edge("Q", "S"), make_edge("S", "C1"), make_edge("C1", "F"),
            make_edge("P", "Q", std::string("puffin pair"))});
  auto expanded = engine->search_expand_with_limit("puffin", nullptr, 2, 10);
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(expanded->search_hits.size(), 3u);  // two nodes and the edge hit
  std::map<std::string, uint32_t> hops;
  for (const ExpandedNode& e : expanded->expanded) hops[e.node.logical_id] = e.hop_count;
  // C1 is one hop from P and two from Q (Q->S->C1), and it is counted at one. S is one hop from Q.
  // F is two hops away, through C1. Q is a hit, so P->Q does not expand it.
  EXPECT_EQ(hops, (std::map<std::string, uint32_t>{{"C1", 1}, {"F", 2}, {"S", 1}}));
  // Hit ids first (the edge hit adds none), then the expanded ids in order.
  ASSERT_EQ(expanded->all_logical_ids.size(), 5u);
  EXPECT_EQ((Ids(expanded->all_logical_ids.end() - 3, expanded->all_logical_ids.end())), (Ids{"C1", "F", "S"}));

  // Unlike graph_neighbors, expansion accepts depth 0 and returns the hits with nothing expanded.
  auto flat = engine->search_expand_with_limit("puffin", nullptr, 0, 10);
  ASSERT_TRUE(flat.has_value());
  EXPECT_TRUE(flat->expanded.empty());
  EXPECT_EQ(flat->search_hits.size(), 3u);

  // A query with no hits succeeds with three empty lists.
  auto none = engine->search_expand_with_limit("nonexistentword", nullptr, 3, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->search_hits.empty() && none->expanded.empty() && none->all_logical_ids.empty());

  EXPECT_EQ(engine->search_expand_with_limit("puffin", nullptr, 4, 10).error().text(),
            "traversal depth 4 exceeds the SDK ceiling of 3");
  engine->close();
  // After close, a limit outside 1..=100 is still reported as a limit error, so arguments are
  // checked before the closed state. Valid arguments then meet ClosingError.
  EXPECT_EQ(engine->search_expand_with_limit("puffin", nullptr, 1, 101).error().text(),
            "search result limit must be an integer in 1..=100; got 101");
  EXPECT_EQ(engine->search_expand_with_limit("puffin", nullptr, 1, 10).error().code(), ErrorCode::ClosingError);
}

// The expansion decides liveness again in its own snapshot: a hit superseded or
// deactivated after the search is dropped and not expanded; an edge hit stays without
// adding an id.
TEST_F(GraphTest, ExpansionDropsHitsThatAreNoLongerLive) {
  // The cursors below follow write order: A "old" is 1, B is 2, and the edge with a body is 5.
  write_ok({make_node("note", "old", "A"), make_node("note", "b", "B"), make_edge("A", "B"), make_edge("B", "A"),
            make_edge("A", "B", std::string("edge body"))});
  write_ok({make_node("note", "new", "A")});  // supersedes cursor 1
  // Hits built by hand: only the cursor and the branch matter here. The body text is made up, and
  // what gets expanded is read from the store.
  auto hit = [](uint64_t cursor, SearchBranch branch) {
    return make_search_hit(std::nullopt, "note", "body " + std::to_string(cursor), std::nullopt, cursor, 1.0, branch);
  };
  auto conn = open_managed_connection(engine->path());
  ASSERT_TRUE(conn.has_value());
  // Cursor 1 is A's superseded version and 99 names no row, so both are dropped. 5, the edge hit,
  // and 2, which is B, stay in the order given. Expansion depth is 1.
  auto expanded = read_search_expand(*conn, {hit(1, SearchBranch::Text), hit(5, SearchBranch::TextEdge),
                                             hit(2, SearchBranch::Text), hit(99, SearchBranch::Vector)},
                                     1);
  ASSERT_TRUE(expanded.has_value());
  ASSERT_EQ(expanded->search_hits.size(), 2u);
  EXPECT_EQ(expanded->search_hits[0].write_cursor, 5u);
  EXPECT_EQ(expanded->search_hits[1].write_cursor, 2u);
  ASSERT_EQ(expanded->expanded.size(), 1u);  // A's current version, one hop from B
  EXPECT_EQ(expanded->expanded[0].node.body, "new");
  // B comes from the text hit and A from expansion along B->A, as its current version "new". The
  // edge hit adds no id.
  EXPECT_EQ(expanded->all_logical_ids, (Ids{"B", "A"}));
}

}  // namespace
}  // namespace korvane
