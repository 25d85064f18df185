// Closing the engine while a search waits on the cross-encoder's first download from a hub
// that takes the connection and never answers. A process of its own: the cross-encoder is
// loaded once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "embedder/reranker_files.h"
#include "engine/search/cross_encoder_rerank.h"
#include "engine/search/search_request.h"
#include "engine/search/search_hit.h"
#include "support/engine_fixture.h"
#include "support/silent_server.h"

namespace korvane {
namespace {

class RerankDownloadCloseTest : public testing::EngineTest {
 protected:
  void TearDown() override { reranker_files::override_endpoint_for_tests(std::nullopt); }
};

// close() ends the download as it ends the search's other waits: it returns at once,
// not after the fetch's time-outs (60 s a read, three attempts), and the search keeps
// its fused order (no cross-encoder scores) or fails with ClosingError. The load it cut
// short decides nothing about the cross-encoder.
TEST_F(RerankDownloadCloseTest, CloseEndsTheDownloadASearchWaitsOn) {
  testing::SilentServer hub;
  reranker_files::override_endpoint_for_tests(hub.base_url());
  ASSERT_TRUE(write({testing::make_node("note", R"({"text":"kestrel over the meadow"})")}).has_value());

  HybridSearchRequest request;
  request.query = "kestrel";
  request.rerank_depth = 5;
  request.pool_n = 5;
  request.environment = std::make_shared<const process::Environment>(
      process::Environment({"KORVANE_RERANKER_CACHE=" + dir.file("reranker"), "KORVANE_RERANK_DEVICE=auto"}));
  std::vector<std::future<Result<SearchResult>>> searches;
  for (int i = 0; i < 3; ++i) {  // one loads; the others wait for its load
    searches.push_back(std::async(std::launch::async, [&] { return engine->search_reranked_view_with_limit(request); }));
  }
  ASSERT_TRUE(hub.wait_for_connections(1, std::chrono::seconds{60}));

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine->close().has_value());
  const auto closed_in = std::chrono::steady_clock::now() - began;
  EXPECT_LT(closed_in, std::chrono::seconds{20});
  for (auto& search : searches) {
    ASSERT_EQ(search.wait_for(std::chrono::seconds{60}), std::future_status::ready);
    Result<SearchResult> result = search.get();
    if (result) {
      ASSERT_EQ(result->results.size(), 1u);
      EXPECT_FALSE(result->results[0].ce_score.has_value());
    } else {
      EXPECT_EQ(result.error().code(), ErrorCode::ClosingError) << result.error().text();
    }
  }
  EXPECT_EQ(reranker_unavailable_reason(), std::nullopt);
  std::cout << "close while a search waited on the download: "
            << std::chrono::duration<double>(closed_in).count() << " s\n";
}

}  // namespace
}  // namespace korvane
