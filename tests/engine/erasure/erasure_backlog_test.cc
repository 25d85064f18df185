// Erasure, purge, transitions and projection configuration while the embedder has a
// backlog that will not drain: none of them waits for it, and rows erased while their
// vectors were being made never get one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/projection_fixture.h"
#include "support/test_embedders.h"

namespace korvane::testing {
namespace {

using S = LifecycleState;

TEST_F(ProjectionTest, LifecycleOperationsDoNotWaitForTheEmbeddingBacklog) {
  auto embedder = std::make_shared<HangingEmbedder>();
  open(embedder);
  enrol("note");
  // The victims come first, so the batches in the workers' hands hold them.
  std::vector<PreparedWrite> victims;
  for (int i = 0; i < 20; ++i) victims.push_back(make_node("note", "victim body " + std::to_string(i), std::nullopt, "victim"));
  auto victim_receipt = engine->write(victims);
  ASSERT_TRUE(victim_receipt.has_value());
  ASSERT_TRUE(engine->write({make_node("note", "purge me", "p", "keep")}).has_value());
  ASSERT_TRUE(write_nodes("note", 300, "queued ").has_value());
  ASSERT_TRUE(eventually([&] { return embedder->entered.load() > 0; }));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)engine->write({make_node("note", "live " + std::to_string(i), std::nullopt, "live")});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ProjectionSpec tag;
  tag.name = "tag";
  tag.roles = {ProjectionRole::Filterable};
  struct Operation {
    const char* name;
    std::function<Result<void>()> run;
  };
  const std::vector<Operation> operations = {
      {"erase_source",
       [&]() -> Result<void> {
         auto report = engine->erase_source("victim");
         if (!report) return std::unexpected(report.error());
         EXPECT_EQ(report->nodes_excised, 20u);
         return {};
       }},
      {"transition", [&] { return engine->transition("p", S::Deleted, std::nullopt); }},
      {"purge", [&] { return engine->purge("p"); }},
      {"configure_projections",
       [&]() -> Result<void> {
         auto delta = engine->configure_projections({tag}, {});
         if (!delta) return std::unexpected(delta.error());
         return {};
       }},
  };
  for (const Operation& op : operations) {
    auto done = op.run();
    EXPECT_TRUE(done.has_value()) << op.name << ": " << done.error().code_name();
  }
  EXPECT_GT(engine->read_embedding_readiness()->pending_count, 200u);  // the backlog is still there
  stop.store(true);
  writer.join();

  embedder->release();
  ASSERT_TRUE(engine->drain(30'000).has_value());
  const std::string first = std::to_string(victim_receipt->row_cursors.front());
  const std::string last = std::to_string(victim_receipt->row_cursors.back());
  for (const char* table : {"vector_default", "_korvane_vector_rows"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE rowid BETWEEN " + first + " AND " + last), 0)
        << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH 'victim OR purge'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'p'"), 0);
  // Everything that is left was embedded once, and nothing failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), count("SELECT COUNT(*) FROM canonical_nodes"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures'"), 0);
}

}  // namespace
}  // namespace korvane::testing
