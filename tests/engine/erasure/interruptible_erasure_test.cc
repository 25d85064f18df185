// The caller's interruption stops an erasure or a purge until its transaction commits:
// InterruptedError, every row and every index as before, the engine usable and the next
// erasure complete. Requested after the commit, the erasure runs to its end, its report
// comes back and the interruption is told that it had committed.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

#include "support/engine_fixture.h"
#include "support/erasure_fixture.h"
#include "support/late_interruption.h"

namespace korvane::testing {
namespace {

class InterruptibleErasureTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    declare_text_projection_and_note_vectors(*engine, "tag");
  }

  std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += i == 0 ? "" : " ";
      for (int c = 0; c < 7; ++c) out.push_back(static_cast<char>('a' + rng_() % 26));
    }
    return out;
  }

  // `nodes` notes of source "s" with long bodies, each with an edge to "hub" and one to
  // the next note, written in batches: an erasure of them takes long enough for the
  // interruption to land inside it, and so does a purge of the hub, which rebuilds the
  // full-text index of the edges that stay.
  void write_large_source(int nodes) {
    std::vector<PreparedWrite> items;
    for (int i = 0; i < nodes; ++i) {
      const std::string id = "n" + std::to_string(i);
      items.push_back(make_node("note", R"({"text":")" + words(60) + R"(","tag":")" + words(3) + R"("})", id, "s"));
      EdgeWrite e = make_edge(id, "hub", "edge " + words(40));
      e.source_id = "s";
      items.push_back(e);
      EdgeWrite next = make_edge(id, "n" + std::to_string(i + 1), "next " + words(40));
      next.source_id = "s";
      items.push_back(next);
      if (items.size() >= 1000) {
        ASSERT_TRUE(write(items).has_value());
        items.clear();
      }
    }
    items.push_back(make_node("note", R"({"text":"the hub"})", "hub", "s"));
    ASSERT_TRUE(write(items).has_value());
    ASSERT_TRUE(engine->transition("hub", LifecycleState::Deleted, std::nullopt).has_value());
  }

  // What an interrupted erasure must leave as it was.
  std::vector<int64_t> state() {
    std::vector<int64_t> out;
    for (const char* sql : {"SELECT COUNT(*) FROM canonical_nodes", "SELECT COUNT(*) FROM canonical_edges",
                            "SELECT COUNT(*) FROM search_index", "SELECT COUNT(*) FROM search_index_v2",
                            "SELECT COUNT(*) FROM search_index_edges", "SELECT COUNT(*) FROM property_search_index",
                            "SELECT COUNT(*) FROM canonical_attributes",
                            "SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'excise_source_audit'",
                            "SELECT COALESCE(SUM(CAST(v AS INTEGER)), -1) FROM (SELECT v FROM search_index_config WHERE "
                            "k = 'secure-delete' UNION ALL SELECT v FROM search_index_edges_config WHERE k = "
                            "'secure-delete')"}) {
      out.push_back(count(sql));
    }
    return out;
  }

  std::mt19937_64 rng_{7};
};

enum class Operation { EraseSource, Purge };

class InterruptedOperationTest : public InterruptibleErasureTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(InterruptedOperationTest, AnInterruptionBeforeTheCommitLeavesTheFileAsItWas) {
  write_large_source(3000);
  ASSERT_TRUE(engine->erase_source("nobody").has_value());  // the tables are in secure-delete mode
  const std::vector<int64_t> before = state();

  const LateInterruption late;
  const time::Interruption& interruption = late.interruption();
  const bool erase = GetParam() == Operation::EraseSource;
  Result<void> outcome;
  if (erase) {
    auto report = engine->erase_source("s", interruption);
    if (!report) outcome = std::unexpected(report.error());
  } else {
    outcome = engine->purge("hub", interruption);
  }
  const int64_t ended_ms = late.elapsed_ms();
  ASSERT_FALSE(outcome.has_value()) << "finished in " << ended_ms << " ms, before the first poll: enlarge the source";
  EXPECT_EQ(outcome.error().code(), ErrorCode::InterruptedError);
  EXPECT_FALSE(interruption.was_committed());
  const int64_t requested_at_ms = late.requested_at_ms();
  ASSERT_GE(requested_at_ms, 0);
  // Stopped at once rather than at the end (the bound is wide: a loaded machine).
  EXPECT_LT(ended_ms - requested_at_ms, 2000) << "stopped " << ended_ms - requested_at_ms << " ms late";
  EXPECT_EQ(state(), before);

  // The engine goes on: a small erasure takes its text out of the pages (the tables are
  // in secure-delete mode again), and the interrupted operation then completes.
  ASSERT_TRUE(write({make_node("note", R"({"text":"qzvbnmlkjhgfx"})", "small", "small")}).has_value());
  ASSERT_TRUE(engine->erase_source("small").has_value());
  EXPECT_EQ(read_file(engine->path()).find("vbnmlkjhgfx"), std::string::npos);
  EXPECT_EQ(read_file(engine->path() + "-wal").find("vbnmlkjhgfx"), std::string::npos);
  if (erase) {
    auto report = engine->erase_source("s");
    ASSERT_TRUE(report.has_value()) << report.error().code_name();
    EXPECT_EQ(report->nodes_excised, 3001u);
    EXPECT_EQ(report->edges_excised, 6000u);
  } else {
    ASSERT_TRUE(engine->purge("hub").has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_edges"), 3000) << "the edges between the notes stay";
  }
}

INSTANTIATE_TEST_SUITE_P(EraseSourceAndPurge, InterruptedOperationTest,
                         ::testing::Values(Operation::EraseSource, Operation::Purge),
                         [](const ::testing::TestParamInfo<Operation>& param) {
                           return param.param == Operation::EraseSource ? "EraseSource" : "Purge";
                         });

TEST_F(InterruptibleErasureTest, AnInterruptionAfterTheCommitIsToldSoAndTheReportComesBack) {
  write_large_source(200);
  // A large telemetry file keeps the completion at rest (its redaction) busy after the
  // commit for many poll intervals.
  const std::string sink = dir.file("telemetry.jsonl");
  {
    std::ofstream out(sink);
    const std::string pad(200, 'p');
    for (int i = 0; i < 150'000; ++i) out << R"({"pad":")" << pad << R"(","result_stable_ids":["l:x)" << i << "\"]}\n";
  }
  ASSERT_TRUE(engine->enable_telemetry(sink).has_value());

  // Requested once the erasure's rows are gone for other connections: after the commit.
  std::atomic<bool> committed_seen{false};
  const time::Interruption interruption([&] {
    committed_seen.store(count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 's'") == 0);
    return committed_seen.load();
  });
  auto report = engine->erase_source("s", interruption);
  ASSERT_TRUE(committed_seen.load()) << "the completion ended before the first poll: enlarge the telemetry file";
  ASSERT_TRUE(report.has_value()) << report.error().code_name();
  EXPECT_EQ(report->nodes_excised, 201u);
  EXPECT_TRUE(interruption.was_requested());
  EXPECT_TRUE(interruption.was_committed());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"), 0);
}

}  // namespace
}  // namespace korvane::testing
