// Hybrid search with a dense arm: the fused order must be what an independent computation
// of the two arms and reciprocal-rank fusion predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "support/engine_fixture.h"
#include "support/fake_embedder.h"

namespace korvane {
namespace {

class HybridVectorSearch : public testing::EngineTest {
 protected:
  void SetUp() override { reopen(CustomEmbedderChoice{embedder}); }
  std::shared_ptr<testing::FakeEmbedder> embedder = std::make_shared<testing::FakeEmbedder>(8);
};

double distance(const Vector& a, const Vector& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

TEST_F(HybridVectorSearch, FusesTheVectorAndLexicalArmsByReciprocalRank) {
  std::vector<std::string> bodies;
  std::vector<PreparedWrite> batch;
  for (int i = 0; i < 14; ++i) {
    bodies.push_back(R"({"text":"entry )" + std::to_string(i) + (i == 9 ? " zebra" : " plain") + R"("})");
    batch.push_back(testing::make_node("note", bodies.back()));
  }
  ASSERT_TRUE(write(batch));
  ProjectionSpec topic;
  topic.name = "text";
  topic.roles = {ProjectionRole::Searchable};
  topic.vector = VectorTarget{};
  ASSERT_TRUE(engine->configure_projections({topic}, {}));
  for (int i = 0; i < 200 && count("SELECT COUNT(*) FROM vector_default") < 14; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM vector_default"), 14);

  // Independently: the vector arm ranks every body by exact distance to the query's
  // vector; the lexical arm finds only the body with "zebra". Weights 1 and 3, k = 30.
  const Vector query = embedder->embed("zebra").value();
  std::vector<std::pair<double, std::string>> by_distance;
  for (const std::string& body : bodies) by_distance.emplace_back(distance(embedder->embed(body).value(), query), body);
  std::sort(by_distance.begin(), by_distance.end());
  std::vector<std::pair<double, std::string>> fused;
  for (size_t rank = 0; rank < by_distance.size(); ++rank) {
    const std::string& body = by_distance[rank].second;
    double score = 1.0 / (30.0 + static_cast<double>(rank + 1));
    if (body == bodies[9]) score += 3.0 / 31.0;
    fused.emplace_back(-score, body);
  }
  std::sort(fused.begin(), fused.end());

  HybridSearchRequest request;
  request.query = "zebra";
  request.limit = 10;
  auto result = engine->search_reranked_view_with_limit(request);
  ASSERT_TRUE(result.has_value()) << result.error().code_name();
  ASSERT_EQ(result->results.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(result->results[i].body, fused[i].second) << i;
    EXPECT_NEAR(result->results[i].score, -fused[i].first, 1e-9) << i;
  }

  // A filter the vector rows do not meet leaves only the lexical hit.
  request.filter = SearchFilter{};
  request.filter->kind = "paper";
  auto filtered = engine->search_reranked_view_with_limit(request);
  ASSERT_TRUE(filtered.has_value());
  for (const SearchHit& hit : filtered->results) EXPECT_NE(hit.branch, SearchBranch::Vector);
}

// With a query vector the lexical arms read only their heads; the graph arm must still
// skip a node whose body matches the query (it belongs to the whole lexical list, however
// deep), as the index reads it (a JSON body's escapes decoded), and return a linked node
// that does not match.
TEST_F(HybridVectorSearch, GraphArmSkipsMatchingNodesPastTheLexicalHead) {
  std::vector<PreparedWrite> batch = {
      testing::make_node("note", "zebra zebra zebra", "s"),
      testing::make_node("note", "a long note that mentions the zebra once among many many other plain words", "z"),
      testing::make_node("note", R"({"text":"a long note that names, on its second line,\nzebra among other words"})",
                         "j"),
      testing::make_node("note", "plain neighbour", "n"), testing::make_edge("s", "z"), testing::make_edge("s", "j"),
      testing::make_edge("s", "n")};
  for (int i = 0; i < 150; ++i) batch.push_back(testing::make_node("note", "zebra herd " + std::to_string(i)));
  ASSERT_TRUE(write(batch));

  HybridSearchRequest request;
  request.query = "zebra";
  request.limit = 10;
  request.use_graph_arm = true;
  request.explain = true;
  auto found = engine->search_reranked_view_with_limit(request);
  ASSERT_TRUE(found.has_value()) << found.error().code_name();
  std::vector<std::string> graph_bodies;
  for (const SearchHit& hit : found->results) {
    if (hit.branch == SearchBranch::GraphArm) graph_bodies.push_back(hit.body);
  }
  EXPECT_EQ(graph_bodies, std::vector<std::string>{"plain neighbour"});
  EXPECT_EQ(found->explanation->trace.graph_hits, 1u);
}

}  // namespace
}  // namespace korvane
