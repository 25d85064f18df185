// Hybrid search with a dense arm: the fused order must be what an independent computation
// of the two arms and reciprocal-rank fusion predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "embedder-api/embedder_identity.h"
#include "engine/projection/embedder_profile.h"
#include "engine/projection/vector_bytes.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/search/vector_arm.h"
#include "engine/store/read_view.h"
#include "support/engine_fixture.h"
#include "support/fake_embedder.h"
#include "support/process_probe.h"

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

// The fake embedder's vectors moved off the origin, so that their signs tell little
// before the mean is subtracted.
class OffCentreEmbedder : public testing::FakeEmbedder {
 public:
  OffCentreEmbedder() : FakeEmbedder(16, std::string(kDefaultEmbedderName), std::string(kDefaultEmbedderRevision)) {}
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    auto vector = FakeEmbedder::embed(text);
    if (vector) {
      for (float& value : *vector) value += 0.6f;
    }
    return vector;
  }
};

constexpr int kNotes = 2000;

// The notes every DefaultIdentitySearch file holds, and the searchable projection that
// embeds them.
void write_notes(Engine& engine) {
  std::vector<PreparedWrite> batch;
  for (int i = 0; i < kNotes; ++i) {
    batch.push_back(
        testing::make_node("note", R"({"text":"herd )" + std::to_string(i) + (i % 7 == 0 ? " zebra" : "") + R"("})"));
  }
  ASSERT_TRUE(engine.write(batch));
  ProjectionSpec topic;
  topic.name = "text";
  topic.roles = {ProjectionRole::Searchable};
  topic.vector = VectorTarget{};
  ASSERT_TRUE(engine.configure_projections({topic}, {}));
}

// The default embedder's identity: its query vectors are centred on the pinned mean.
class DefaultIdentitySearch : public testing::EngineTest {
 protected:
  void SetUp() override {
    reopen(CustomEmbedderChoice{embedder});
    write_notes(*engine);
    ASSERT_TRUE(engine->drain(60000).has_value());
    ASSERT_EQ(count("SELECT COUNT(*) FROM vector_default"), kNotes);
    ASSERT_EQ(count("SELECT COUNT(*) FROM _korvane_embedder_profiles WHERE mean_vec IS NOT NULL"), 1);
  }

  // The vector arm's best 10 write cursors, computed on a connection of the test's own.
  std::vector<uint64_t> vector_arm(const std::string& query, bool centred) {
    auto conn = open_managed_connection(engine->path());
    EXPECT_TRUE(conn.has_value());
    const Vector raw = embedder->embed(query).value();
    auto mean = read_pinned_mean_vec(*conn, raw.size());
    EXPECT_TRUE(mean.has_value() && mean->has_value());
    const std::vector<uint8_t> raw_bytes = encode_vector_bytes(raw);
    const std::vector<uint8_t> bits_bytes = centred ? encode_vector_bytes(subtract_mean(raw, **mean)) : raw_bytes;
    VectorArmInput input;
    input.sign_bits_query = bits_bytes;
    input.raw_query = raw_bytes;
    input.limit = 10;
    input.candidate_size = 192;
    input.instant = ReadView{}.instant();
    auto hits = run_vector_arm(*conn, input);
    EXPECT_TRUE(hits.has_value());
    std::vector<uint64_t> cursors;
    for (const SearchHit& hit : *hits) cursors.push_back(hit.write_cursor);
    return cursors;
  }

  std::shared_ptr<OffCentreEmbedder> embedder = std::make_shared<OffCentreEmbedder>();
};

// A query that matches no note's words: the hits are the vector arm's, which picks its
// candidates by the sign bits of the query centred on the mean pinned in the file.
TEST_F(DefaultIdentitySearch, TheQueryIsCentredOnThePinnedMean) {
  int centring_mattered = 0;
  for (int q = 0; q < 12; ++q) {
    const std::string query = "unmatched query " + std::to_string(q);
    HybridSearchRequest request;
    request.query = query;
    request.limit = 10;
    auto found = engine->search_reranked_view_with_limit(request);
    ASSERT_TRUE(found.has_value()) << found.error().code_name();
    std::vector<uint64_t> cursors;
    for (const SearchHit& hit : found->results) {
      EXPECT_EQ(hit.branch, SearchBranch::Vector);
      cursors.push_back(hit.write_cursor);
    }
    const std::vector<uint64_t> expected = vector_arm(query, true);
    EXPECT_EQ(cursors, expected) << query;
    if (vector_arm(query, false) != expected) ++centring_mattered;
  }
  EXPECT_GT(centring_mattered, 0) << "no query told centred sign bits from raw ones";
}

// The query is embedded while a reader runs the full-text arms, and the mean is read on
// the search's own snapshot: a search never waits for a write in progress.
TEST_F(DefaultIdentitySearch, ASearchDoesNotWaitForTheWriter) {
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return engine->with_writer<int>([&](sql::Connection&) -> Result<int> {
      held.set_value();
      released.wait_for(std::chrono::seconds(10));
      return 0;
    });
  });
  held.get_future().wait();
  HybridSearchRequest request;
  request.query = "zebra";
  request.limit = 10;
  auto found = engine->search_reranked_view_with_limit(request);
  const bool writer_still_held = holder.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(holder.get().has_value());
  ASSERT_TRUE(found.has_value()) << found.error().code_name();
  EXPECT_TRUE(writer_still_held) << "the search waited for the writer";
  bool vector_hit = false;
  for (const SearchHit& hit : found->results) vector_hit = vector_hit || hit.branch == SearchBranch::Vector;
  EXPECT_TRUE(vector_hit);
}

// With an embedder each reader has a second connection on a thread of its own, where a
// search's vector arm reads the reader's snapshot beside its full-text arms; the threads
// end with the engine.
TEST_F(DefaultIdentitySearch, EachReaderRunsTheVectorArmBesideItAndItsThreadEndsWithTheEngine) {
  EXPECT_EQ(testing::settled_thread_count(8, "korvane-knn-"), 8u);
  HybridSearchRequest request;
  request.query = "zebra";
  request.limit = 10;
  auto bodies = [&] {
    std::vector<std::string> out;
    auto found = engine->search_reranked_view_with_limit(request);
    if (found) {
      for (const SearchHit& hit : found->results) out.push_back(hit.body + "/" + std::to_string(hit.score));
    }
    return out;
  };
  const std::vector<std::string> expected = bodies();
  ASSERT_EQ(expected.size(), 10u);
  std::vector<std::future<bool>> searches;
  for (int t = 0; t < 16; ++t) {
    searches.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 20; ++i) {
        if (bodies() != expected) return false;
      }
      return true;
    }));
  }
  for (auto& search : searches) EXPECT_TRUE(search.get());
  engine->close();
  EXPECT_EQ(testing::settled_thread_count(0, "korvane-knn-"), 0u);
}

// A query the embedder fails on is answered by the full-text arms alone, as far as they
// read without a vector: the same hits as an engine opened without an embedder on the
// same writes.
TEST_F(DefaultIdentitySearch, AQueryThatCannotBeEmbeddedIsAnsweredAsWithoutAnEmbedder) {
  const std::vector<PreparedWrite> more = {testing::make_node("note", "zebra zebra zebra", "s"),
                                           testing::make_node("note", "plain one", "p"), testing::make_edge("s", "p")};
  ASSERT_TRUE(write(more));
  ASSERT_TRUE(engine->drain(60000).has_value());
  embedder->fail_with = "the model is gone";
  testing::TempDir other_dir;
  auto other = Engine::open_with_choice(other_dir.file("mem.db"), NoEmbedderChoice{});
  ASSERT_TRUE(other.has_value());
  Engine& plain = *other->engine;
  write_notes(plain);
  ASSERT_TRUE(plain.write(more));
  for (const bool graph : {false, true}) {
    HybridSearchRequest request;
    request.query = "zebra";
    request.limit = 10;
    request.use_graph_arm = graph;
    auto failed = engine->search_reranked_view_with_limit(request);
    ASSERT_TRUE(failed.has_value()) << failed.error().code_name();
    auto without = plain.search_reranked_view_with_limit(request);
    ASSERT_TRUE(without.has_value()) << without.error().code_name();
    ASSERT_EQ(failed->results.size(), without->results.size());
    for (size_t i = 0; i < failed->results.size(); ++i) {
      EXPECT_NE(failed->results[i].branch, SearchBranch::Vector);
      EXPECT_EQ(failed->results[i].body, without->results[i].body) << i;
      EXPECT_EQ(failed->results[i].score, without->results[i].score) << i;
    }
  }
  plain.close();
}

}  // namespace
}  // namespace korvane
