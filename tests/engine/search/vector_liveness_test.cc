// Superseded and inactive versions keep their vectors (an erasure can make an older version
// current again), but they never take a candidate place in the vector arm's k-nearest
// pre-selection: the vector table's live flag follows every change of a row's liveness.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "engine/projection/vector_table.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "engine/search/vector_arm.h"
#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {
namespace {

constexpr uint32_t kDim = 16;

std::string json(const Vector& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

class VectorLiveness : public EngineTest {
 protected:
  void SetUp() override {
    reopen(CustomEmbedderChoice{embedder});
    declare_text_projection_and_note_vectors(*engine, "title");
  }

  static NodeWrite note(const std::string& id, const std::string& title, const std::string& source = "src") {
    return make_node("note", R"({"title":")" + title + R"("})", id, source);
  }

  // The rowids the vector arm's k-nearest pre-selection of 192 returns for `query`.
  std::set<int64_t> candidates(const std::string& query) {
    auto conn = open_managed_connection(engine->path());
    EXPECT_TRUE(conn.has_value());
    auto stmt = conn->prepare(build_vector_phase1_sql(nullptr, kVectorCandidates));
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
    const std::string q = json(embedder->embed(query).value());
    EXPECT_TRUE(stmt->bind_all(q, q));
    std::set<int64_t> rowids;
    while (stmt->step().value_or(false)) rowids.insert(stmt->column_int64(0));
    return rowids;
  }

  // The write cursors of the nodes a search may return: current and active.
  std::set<int64_t> live_node_cursors() {
    auto conn = open_managed_connection(engine->path());
    auto stmt = conn->prepare(
        "SELECT write_cursor FROM canonical_nodes WHERE superseded_at IS NULL AND state = 'active' AND write_cursor "
        "IN (SELECT rowid FROM vector_default)");
    std::set<int64_t> cursors;
    while (stmt->step().value_or(false)) cursors.insert(stmt->column_int64(0));
    return cursors;
  }

  void drain() { ASSERT_TRUE(engine->drain(60'000).has_value()); }

  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(kDim);
};

TEST_F(VectorLiveness, ManyVersionsOfOneIdTakeNoCandidatePlaces) {
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<PreparedWrite> versions;
    for (int i = 0; i < 100; ++i) versions.push_back(note("status", "status " + std::to_string(batch * 100 + i)));
    ASSERT_TRUE(write(std::move(versions)));
    drain();  // each batch embedded before the next supersedes it
  }
  ASSERT_TRUE(write({note("a", "apples"), note("b", "pears"), note("c", "plums")}));
  drain();
  ASSERT_GT(count("SELECT COUNT(*) FROM vector_default"), 250);
  const int64_t current = engine->read_get("status", ReadView{}).value().value().write_cursor;

  EXPECT_EQ(candidates("status 7"), live_node_cursors());
  EXPECT_EQ(candidates("status 7").size(), 4u);
  HybridSearchRequest request;
  request.query = "status 7";
  auto result = engine->search_reranked_view_with_limit(request);
  ASSERT_TRUE(result.has_value());
  std::set<uint64_t> vector_hits;
  for (const SearchHit& hit : result->results) {
    if (hit.branch == SearchBranch::Vector) vector_hits.insert(hit.write_cursor);
  }
  EXPECT_TRUE(vector_hits.contains(static_cast<uint64_t>(current)));
  EXPECT_EQ(vector_hits.size(), 4u);
}

// A seeded history of writes, transitions, erasures and purges: after each step the
// pre-selection returns exactly the vector rows of current, active nodes.
TEST_F(VectorLiveness, CandidatesAreTheLiveRowsThroughoutAHistory) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> ids = {"n1", "n2", "n3"};
  const std::vector<std::string> sources = {"s1", "s2", "s3"};
  int written = 0;
  for (int step = 0; step < 40; ++step) {
    const std::string& id = ids[rng() % ids.size()];
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      ASSERT_TRUE(write({note(id, "title " + std::to_string(written++), sources[rng() % sources.size()])}));
    } else if (op < 7) {
      (void)engine->transition(id, LifecycleState::Deleted, std::nullopt);  // may be illegal or purged
    } else if (op < 8) {
      (void)engine->transition(id, LifecycleState::Active, std::nullopt);
    } else if (op < 9) {
      ASSERT_TRUE(engine->erase_source(sources[rng() % sources.size()]).has_value());
    } else {
      (void)engine->purge(id);
    }
    drain();
    EXPECT_EQ(candidates("title"), live_node_cursors()) << "step " << step << " op " << op;
  }
}

}  // namespace
}  // namespace korvane::testing
