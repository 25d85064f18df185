// What an erasure that has committed owes after its commit: each step of completion at
// rest runs whatever became of the other, every failure after the commit is an
// ErasureIncompleteError that carries the report and says what was done and what is still
// owed, in the storage condition's own words, and a close from another thread waits for
// the completion instead of hiding the erasure.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "support/engine_fixture.h"
#include "support/telemetry_session.h"

namespace korvane::testing {
namespace {

class ErasureCompletionTest : public EngineTest {
 protected:
  void TearDown() override {
    if (engine) engine->set_at_rest_fault_for_tests(nullptr);
  }
  // A note of `source` whose id a telemetry file lists, and the file.
  std::string listed_note(const std::string& source, const std::string& id) {
    const std::string sink = dir.file(source + ".jsonl");
    EXPECT_TRUE(engine->enable_telemetry(sink).has_value());
    write_file(sink, record_of_session(engine->path(), sink, R"(["l:)" + id + R"(","l:kept"])"));
    EXPECT_TRUE(write({make_node("note", R"({"text":"secret words"})", id, source)}).has_value());
    return sink;
  }
  void fail_step(AtRestStep failing, int code) {
    engine->set_at_rest_fault_for_tests([failing, code](AtRestStep step) -> std::optional<sql::SqliteError> {
      if (step != failing) return std::nullopt;
      return sql::SqliteError{code, "injected"};
    });
  }
  uint64_t wal_size() {
    struct stat st {};
    return ::stat((engine->path() + "-wal").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  int64_t obligations() {
    return count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'");
  }
  // The error of an erasure of `source` that committed; its report is checked here.
  ErasureIncomplete incomplete_erasure(const std::string& source, uint64_t nodes) {
    auto outcome = engine->erase_source(source);
    EXPECT_FALSE(outcome.has_value());
    if (outcome) return {};
    EXPECT_EQ(outcome.error().code(), ErrorCode::ErasureIncompleteError) << outcome.error().text();
    const auto* incomplete = outcome.error().get<ErasureIncomplete>();
    if (incomplete == nullptr) return {};
    EXPECT_TRUE(incomplete->has_report);
    EXPECT_EQ(incomplete->report.source_ref, source);
    EXPECT_EQ(incomplete->report.nodes_excised, nodes);
    EXPECT_GT(incomplete->report.projections_invalidated, 0u);
    // Never the write road's words: the rows are gone.
    EXPECT_EQ(incomplete->detail.find("was not written"), std::string::npos) << incomplete->detail;
    EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = '" + source + "'"), 0);
    return *incomplete;
  }
};

// A storage failure at each step after the commit: the other step still runs, and a later
// erasure with the cause mended settles what is owed.
TEST_F(ErasureCompletionTest, EveryStepsFailureAfterTheCommitSaysWhatWasDoneAndWhatIsOwed) {
  const std::string db = "\"" + engine->path() + "\"";
  struct Case {
    AtRestStep step;
    int code;
    std::string stage;
    std::vector<std::string> words;
    bool log_truncated, files_redacted;
  };
  const Case cases[] = {
      {AtRestStep::Obligations, SQLITE_FULL, "telemetry_redaction",
       {"`erase_source` deleted its rows, but the telemetry redactions it owes could not be read from the database: "
        "the disk (or file system) holding the database " + db + " is full. Erased stable ids may still be listed",
        "does them once you free space there.", " The write-ahead log was truncated."},
       true, false},
      {AtRestStep::Discharge, SQLITE_IOERR_WRITE, "telemetry_redaction",
       {"`erase_source` deleted its rows, and the erased stable ids were redacted from the telemetry files, but the "
        "records of those redactions could not be cleared from the database: I/O error on the database " + db,
        "once you mend that", " The write-ahead log was truncated."},
       true, true},
      {AtRestStep::Checkpoint, SQLITE_FULL, "wal_checkpoint",
       {"`erase_source` deleted its rows, but the write-ahead log could not be truncated: the disk (or file system) "
        "holding the database " + db + " is full. It still holds the erased pages, readable in the `-wal` file, "
        "until it is truncated: free space there, then run the next `erase_source` or `purge`",
        "or close the engine, whose close merges the log into the database and removes it (or raises "
        "StorageError saying what the log still holds)."},
       false, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + " " + std::to_string(round));
    const std::string source = "s" + std::to_string(round++);
    const std::string sink = listed_note(source, source + "-id");
    fail_step(c.step, c.code);
    const ErasureIncomplete incomplete = incomplete_erasure(source, 1);
    EXPECT_EQ(incomplete.stage, c.stage);
    for (const std::string& word : c.words) {
      EXPECT_NE(incomplete.detail.find(word), std::string::npos) << word << "\n in: " << incomplete.detail;
    }
    EXPECT_EQ(wal_size() == 0, c.log_truncated);
    EXPECT_EQ(read_file(sink).find("l:" + source + "-id") == std::string::npos, c.files_redacted);
    EXPECT_EQ(obligations(), c.step == AtRestStep::Checkpoint ? 0 : 1);

    engine->set_at_rest_fault_for_tests(nullptr);
    ASSERT_TRUE(engine->erase_source("nobody").has_value());
    EXPECT_EQ(wal_size(), 0u);
    EXPECT_EQ(obligations(), 0);
    EXPECT_EQ(read_file(sink), record_of_session(engine->path(), sink, R"(["[erased]","l:kept"])"));
  }
}

TEST_F(ErasureCompletionTest, ATelemetryFileOutOfReachNeverKeepsTheLogFromBeingTruncated) {
  const std::string sink = listed_note("s", "gone-id");
  std::filesystem::remove(sink);
  const ErasureIncomplete missing = incomplete_erasure("s", 1);
  EXPECT_EQ(missing.stage, "telemetry_redaction");
  EXPECT_EQ(missing.detail.rfind("`erase_source` deleted its rows, but the telemetry sink " + sink, 0), 0u)
      << missing.detail;
  EXPECT_TRUE(missing.detail.ends_with(" The write-ahead log was truncated.")) << missing.detail;
  EXPECT_EQ(wal_size(), 0u);
  EXPECT_EQ(obligations(), 1);

  // Both steps failing: the first names the stage, the detail tells both.
  write({make_node("note", R"({"text":"more words"})", "t-id", "t")});
  fail_step(AtRestStep::Checkpoint, SQLITE_FULL);
  const ErasureIncomplete both = incomplete_erasure("t", 1);
  EXPECT_EQ(both.stage, "telemetry_redaction");
  EXPECT_NE(both.detail.find(" no longer exists"), std::string::npos) << both.detail;
  EXPECT_NE(both.detail.find(" Also, the write-ahead log could not be truncated: the disk (or file system) holding"),
            std::string::npos)
      << both.detail;
  EXPECT_GT(wal_size(), 0u);
  EXPECT_EQ(obligations(), 2);
}

TEST_F(ErasureCompletionTest, APurgesIncompleteErasureCarriesNoReport) {
  ASSERT_TRUE(write({make_node("note", R"({"text":"purged words"})", "p", "s")}).has_value());
  ASSERT_TRUE(engine->transition("p", LifecycleState::Deleted, std::nullopt).has_value());
  fail_step(AtRestStep::Checkpoint, SQLITE_IOERR_FSYNC);
  auto purged = engine->purge("p");
  ASSERT_FALSE(purged.has_value());
  const auto* incomplete = purged.error().get<ErasureIncomplete>();
  ASSERT_NE(incomplete, nullptr) << purged.error().code_name();
  EXPECT_EQ(incomplete->stage, "wal_checkpoint");
  EXPECT_FALSE(incomplete->has_report);
  EXPECT_EQ(incomplete->detail.rfind("`purge` deleted its rows, but the write-ahead log could not be truncated: I/O "
                                     "error on the database",
                                     0),
            0u)
      << incomplete->detail;
  EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes"), 0);
}

// Close from another thread while an erasure runs, at delays spread over the erasure: the
// erasure either never began (ClosingError, every row in place) or stands complete (its
// report, the rows gone, the telemetry file redacted, nothing owed).
TEST(ErasureCloseRace, ACloseWaitsForACommittedErasureToComplete) {
  constexpr int kRounds = 16;
  constexpr int kNotes = 1500;
  std::mt19937 rng(45);
  std::chrono::microseconds span{0};
  int completed = 0, refused = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string path = dir.file("mem.db"), sink = dir.file("t.jsonl");
    auto opened = Engine::open_with_choice(path, NoEmbedderChoice{});
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<Engine> engine = opened->engine;
    std::vector<PreparedWrite> items;
    for (int i = 0; i < kNotes; ++i) {
      items.push_back(make_node("note", R"({"text":"note )" + std::to_string(i) + R"( words"})",
                                "n" + std::to_string(i), "s"));
    }
    ASSERT_TRUE(engine->write(items).has_value());
    ASSERT_TRUE(engine->enable_telemetry(sink).has_value());
    const std::string record = record_of_session(path, sink, R"(["l:n7"])");
    write_file(sink, record);

    Result<ExciseReport> outcome = fail(ErrorCode::StorageError);
    const auto began = std::chrono::steady_clock::now();
    std::thread eraser([&] { outcome = engine->erase_source("s"); });
    if (round == 0) {
      eraser.join();  // the first round measures how long an erasure takes
      span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
      ASSERT_TRUE(outcome.has_value());
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span.count() + 1)));
      ASSERT_TRUE(engine->close().has_value());
      eraser.join();
    }
    engine->close();
    engine.reset();

    auto reopened = Engine::open_with_choice(path, NoEmbedderChoice{});
    ASSERT_TRUE(reopened.has_value());
    auto look = open_managed_connection(path);
    ASSERT_TRUE(look.has_value());
    const int64_t left = look->query_int64("SELECT COUNT(*) FROM canonical_nodes")->value_or(-1);
    const int64_t owed = look->query_int64("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = "
                                           "'erasure_pending_redaction'")
                             ->value_or(-1);
    if (outcome) {
      ++completed;
      EXPECT_EQ(outcome->nodes_excised, static_cast<uint64_t>(kNotes));
      EXPECT_EQ(left, 0);
      EXPECT_EQ(owed, 0);
      EXPECT_EQ(read_file(sink), record_of_session(path, sink, R"(["[erased]"])"));
    } else {
      ++refused;
      // Refused before anything was erased: never a committed erasure told as nothing done.
      EXPECT_EQ(outcome.error().code(), ErrorCode::ClosingError) << outcome.error().code_name();
      EXPECT_EQ(left, kNotes);
      EXPECT_EQ(owed, 0);
    }
    reopened->engine->close();
  }
  std::cout << "erasures completed: " << completed << ", refused before they began: " << refused << "\n";
}

}  // namespace
}  // namespace korvane::testing
