// The projection runtime end to end: rows owing vectors are embedded once each, failures
// end in failure records, a hung embedder is abandoned and then found wedged, a stop
// during back-off or with jobs in hand leaves the rows for the next open, failing
// commits are bounded, and drain, readiness and enrolment agree with what the database
// holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "embedder-api/embedding_threads.h"
#include "engine/projection/embedding_readiness.h"
#include "engine/projection/pending_projection.h"
#include "engine/projection/vector_bytes.h"
#include "platform/bert/compute_pool.h"
#include "support/projection_fixture.h"
#include "support/test_embedders.h"

namespace korvane::testing {
namespace {

// How long a drain may wait for work that takes milliseconds: bounds only a runtime that
// never gets there, with room for a loaded machine.
constexpr uint64_t kDrainMs = 120'000;

TEST_F(ProjectionTest, EveryEnrolledNodeAndEdgeBodyGetsExactlyOneVector) {
  auto embedder = std::make_shared<FakeEmbedder>();
  open(embedder);
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 40).has_value());
  ASSERT_TRUE(write_nodes("memo", 3).has_value());  // not enrolled: no vector owed
  ASSERT_TRUE(engine->write({make_node("note", "first", "n1")}).has_value());
  ASSERT_TRUE(engine->write({make_node("note", "second", "n1")}).has_value());  // supersedes
  std::vector<PreparedWrite> edges;
  for (int i = 0; i < 5; ++i) edges.push_back(make_edge("a" + std::to_string(i), "b", "edge body " + std::to_string(i)));
  edges.push_back(make_edge("x", "y"));  // no body, no vector
  auto last = engine->write(edges);
  ASSERT_TRUE(last.has_value());

  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  const int64_t vectors = 40 + 2 + 5;
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), vectors);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_rows"), vectors);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE source_type = 'edge_fact'"), 5);
  EXPECT_EQ(static_cast<int64_t>(embedder->calls.load()), vectors);  // nothing embedded twice
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'up_to_date'"),
            static_cast<int64_t>(last->cursor));
  EXPECT_EQ(text("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'"),
            std::to_string(last->cursor));

  auto conn = connect();
  auto stmt = conn.prepare("SELECT n.body, v.embedding FROM canonical_nodes n JOIN vector_default v "
                           "ON v.rowid = n.write_cursor WHERE n.kind = 'note'");
  ASSERT_TRUE(stmt.has_value());
  int checked = 0;
  while (*stmt->step()) {
    EXPECT_EQ(stmt->column_blob(1), encode_vector_bytes(*embedder->embed(stmt->column_text(0))));
    ++checked;
  }
  EXPECT_EQ(checked, 42);
}

TEST_F(ProjectionTest, DefaultIdentityPinsTheMeanAndCentresEverySignBit) {
  auto embedder = std::make_shared<FakeEmbedder>(16, std::string(kDefaultEmbedderName),
                                                 std::string(kDefaultEmbedderRevision));
  open(embedder);
  EXPECT_TRUE(report->embedder_mean_centering_required);
  enrol("note");
  for (int batch = 0; batch < 6; ++batch) {
    ASSERT_TRUE(write_nodes("note", 50, "b" + std::to_string(batch) + " ").has_value());
  }
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 300);
  EXPECT_EQ(count("SELECT length(mean_vec) FROM _korvane_embedder_profiles WHERE profile = 'default'"), 64);
  auto events = engine->embedder_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& pinned = std::get<MeanVecPinned>(events[0]);
  EXPECT_EQ(pinned.dim, 16u);
  EXPECT_GE(pinned.doc_count, 256u);
  EXPECT_FALSE(engine->projection().snapshot().mean_accumulating);

  // Rows stored before and after the pin carry the sign bits of the centred vector.
  auto conn = connect();
  auto mean_blob = conn.prepare("SELECT mean_vec FROM _korvane_embedder_profiles WHERE profile = 'default'");
  ASSERT_TRUE(*mean_blob->step());
  std::vector<float> mean = decode_vector_bytes(mean_blob->column_blob(0));
  auto rows = conn.prepare("SELECT rowid, embedding, embedding_bin FROM vector_default");
  int checked = 0;
  while (*rows->step()) {
    auto centred = encode_vector_bytes(subtract_mean(decode_vector_bytes(rows->column_blob(1)), mean));
    auto expected = conn.prepare("SELECT vec_quantize_binary(?1)");
    ASSERT_TRUE(expected->bind_blob(1, centred).has_value());
    ASSERT_TRUE(*expected->step());
    EXPECT_EQ(rows->column_blob(2), expected->column_blob(0)) << "rowid " << rows->column_int64(0);
    ++checked;
  }
  EXPECT_EQ(checked, 300);

  open(embedder);
  EXPECT_TRUE(report->embedder_mean_vec_pinned);
  EXPECT_FALSE(engine->projection().snapshot().mean_accumulating);
}

TEST_F(ProjectionTest, OtherIdentitiesNeverAccumulateAMean) {
  open(std::make_shared<FakeEmbedder>(8));
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 260).has_value());
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_embedder_profiles WHERE mean_vec IS NULL"), 1);
  EXPECT_TRUE(engine->embedder_events().empty());
}

struct FailureCase {
  const char* name;
  std::function<SharedEmbedder()> make;
  const char* terminal;
  const char* failure_code;  // nullptr: no failure record
};

TEST_F(ProjectionTest, EachJobEndsInOneTerminalStateWithItsFailureRecord) {
  const std::vector<FailureCase> cases = {
      {"two transient failures then a vector", [] { return std::make_shared<FlakyEmbedder>(2); }, "up_to_date",
       nullptr},
      {"always failing",
       [] {
         auto e = std::make_shared<FakeEmbedder>();
         e->fail_with = "down";
         return e;
       },
       "failed", "EmbedderError"},
      {"wrong length", [] { return std::make_shared<MalformedEmbedder>(7, false); }, "failed",
       "EmbedderDimensionMismatchError"},
      {"NaN values", [] { return std::make_shared<MalformedEmbedder>(8, true); }, "up_to_date", nullptr},
      {"throws on its watchdog thread", [] { return std::make_shared<ThrowingEmbedder>(); }, "failed",
       "EmbedderError"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    db_name = std::string(c.name) + ".db";  // each case on its own database
    open(c.make());
    fast_retries();
    enrol("note");
    auto written = write_nodes("note", 1);
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(engine->drain(kDrainMs).has_value());
    const std::string cursor = std::to_string(written->cursor);
    EXPECT_EQ(text("SELECT state FROM _korvane_projection_terminal WHERE write_cursor = " + cursor), c.terminal);
    if (c.failure_code) {
      EXPECT_EQ(text("SELECT payload_json FROM operational_mutations WHERE collection_name = 'projection_failures'"),
                "{\"write_cursor\":" + cursor + ",\"failure_code\":\"" + c.failure_code + "\",\"recorded_at\":0}");
      EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 0);
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 1);
    }
    engine->close();
    engine.reset();
  }
}

TEST_F(ProjectionTest, HungEmbedderCallsAreAbandonedUntilTheEmbedderCountsAsWedged) {
  auto embedder = std::make_shared<HangingEmbedder>();
  open(embedder);
  fast_retries(/*timeout_ms=*/20);
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 4).has_value());
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_TRUE(engine->projection().snapshot().wedged);
  // Eight abandoned calls, whose threads may still be on their way into the embedder;
  // no call starts after that, though the four jobs' calls made side by side may have
  // started before the eighth was abandoned. Once released, every call's thread has
  // returned from the embedder when no watchdog is left, so the count stands still then.
  EXPECT_TRUE(eventually([&] { return embedder->entered.load() >= 8u; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'failed'"), 4);
  embedder->release();
  EXPECT_TRUE(eventually([&] { return engine->projection().shared()->live_watchdogs->load() == 0; }));
  const uint64_t entered = embedder->entered.load();
  EXPECT_LE(entered, 8u + 3u);
  // Still wedged: later jobs fail at once without touching the embedder.
  ASSERT_TRUE(write_nodes("note", 1, "late ").has_value());
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_EQ(embedder->entered.load(), entered);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'failed'"), 5);
}

// An embedder that holds each call until `side_by_side` calls are inside it at once (or,
// when they never are, until 20 s after the first call), and notes the thread bound of
// each call.
class RendezvousEmbedder : public FakeEmbedder {
 public:
  explicit RendezvousEmbedder(uint64_t side_by_side) : side_by_side_(side_by_side) {}
  std::expected<Vector, EmbedderError> embed(std::string_view text) const override {
    {
      std::unique_lock lock(mutex_);
      if (bounds.empty()) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bounds.push_back(EmbeddingThreads::current());
      most_inside = std::max(most_inside, ++inside_);
      met_.notify_all();
      met_.wait_until(lock, deadline_, [&] { return most_inside >= side_by_side_; });
      --inside_;
    }
    return FakeEmbedder::embed(text);
  }
  mutable std::mutex mutex_;
  mutable uint64_t most_inside = 0;
  mutable std::vector<size_t> bounds;

 private:
  uint64_t side_by_side_;
  mutable uint64_t inside_ = 0;
  mutable std::chrono::steady_clock::time_point deadline_;
  mutable std::condition_variable met_;
};

// One text per call, as by default, yet the cores are used as a batch uses them: each
// worker embeds as many jobs at once as it has CPUs, each call on one thread of its own,
// so that no call spreads one short text over every core. (It used to embed one job at a
// time for both workers, over the whole compute pool.)
TEST_F(ProjectionTest, WorkersEmbedJobsSideBySideEachCallOnItsShareOfTheCores) {
  const size_t cpus = std::max<size_t>(2, bert::available_cpus());
  auto embedder = std::make_shared<RendezvousEmbedder>(cpus / 2 * 2);
  open(embedder);
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 40).has_value());
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 40);
  std::lock_guard lock(embedder->mutex_);
  EXPECT_EQ(embedder->most_inside, cpus / 2 * 2);
  ASSERT_EQ(embedder->bounds.size(), 40u);
  for (size_t bound : embedder->bounds) EXPECT_EQ(bound, 1u);
}

TEST_F(ProjectionTest, DrainThatRunsOutOfTimeSaysAfterHowLongAndHowManyRowsWait) {
  auto embedder = std::make_shared<HangingEmbedder>();
  open(embedder);
  // Whatever fails below, the embedder lets go before the engine closes.
  struct ReleaseOnExit {
    HangingEmbedder& embedder;
    ~ReleaseOnExit() { embedder.release(); }
  } release_on_exit{*embedder};
  enrol("note");
  struct Case {
    int new_rows;
    uint64_t timeout_ms;
    std::string detail;
  };
  const Case cases[] = {
      {1, 50, "drain timed out after 0.05 s with 1 row still pending"},
      {2, 0, "drain timed out after 0 s (a time-out of 0 does not wait) with 3 rows still pending"},
      {0, 120, "drain timed out after 0.12 s with 3 rows still pending"},
  };
  for (const Case& c : cases) {
    if (c.new_rows > 0) {
      ASSERT_TRUE(write_nodes("note", c.new_rows, c.detail).has_value());
    }
    auto drained = engine->drain(c.timeout_ms);
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(drained.error().code(), ErrorCode::SchedulerError);
    EXPECT_EQ(drained.error().text(), c.detail);
  }
  embedder->release();
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
}

// The runtime can queue, embed and commit everything while drain looks at the database
// without the state lock; each of those steps is announced before drain waits again.
TEST_F(ProjectionTest, DrainSeesWorkFinishedWhileItLookedAtTheDatabase) {
  open(std::make_shared<FakeEmbedder>());
  enrol("note");
  ProjectionRuntime& runtime = engine->projection();
  runtime.set_frozen(true);  // the rows stay pending until the look below lets them go
  ASSERT_TRUE(write_nodes("note", 5).has_value());
  int looks = 0;
  bool finished_during_look = false;
  runtime.shared()->after_idle_check = [&] {
    if (++looks != 1) return;
    runtime.set_frozen(false);
    finished_during_look = eventually(
        [&] {
          auto s = runtime.snapshot();
          auto pending = database_has_pending_projection_work(db());
          return s.in_flight == 0 && s.queued == 0 && pending && !*pending;
        },
        60);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_EQ(runtime.wait_idle(deadline), RuntimeWait::Done);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(finished_during_look);
  EXPECT_EQ(looks, 2);
  runtime.shared()->after_idle_check = nullptr;
}

// Rounds of "write, then drain" with the last commit racing drain's look at the
// database: the look is stretched by a random pause of up to 3 ms in most rounds.
TEST_F(ProjectionTest, DrainReturnsOnceTheLastJobCommitsInEveryRound) {
  open(std::make_shared<FakeEmbedder>());
  enrol("note");
  std::mt19937 random(35);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  engine->projection().shared()->after_idle_check = [&] {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  };
  for (int round = 0; round < 150; ++round) {
    ASSERT_TRUE(write_nodes("note", 10, "round " + std::to_string(round) + " ").has_value());
    // A missed wake-up lasts the whole time-out (a look at the database is repeated only
    // after a change it did not see): the drain then fails.
    ASSERT_TRUE(engine->drain(kDrainMs).has_value()) << "round " << round;
  }
  engine->projection().shared()->after_idle_check = nullptr;
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 1500);
}

TEST_F(ProjectionTest, CloseDuringBackOffLeavesTheRowForTheNextOpen) {
  auto failing = std::make_shared<FakeEmbedder>();
  failing->fail_with = "transient at shutdown";
  open(failing);
  {
    auto shared = engine->projection().shared();
    std::lock_guard lock(shared->retry_mutex);
    shared->retry_schedule_ms = {600000};  // would sleep ten minutes
  }
  enrol("note");
  auto written = write_nodes("note", 1);
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(eventually([&] { return failing->calls.load() >= 1; }));
  engine->close();  // interrupts the back-off
  const std::string cursor = std::to_string(written->cursor);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE write_cursor = " + cursor), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures'"), 0);

  open(std::make_shared<FakeEmbedder>());
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE rowid = " + cursor), 1);
}

// Both workers hold a batch of jobs while the embeddings of some are in progress (as many
// as the gate lets through: a text, or a part of a worker's batch, here one long text
// each); close then waits for those calls only, and the jobs behind them stay pending (no terminal row, no failure record)
// until the next open embeds them. Calls made after the release would take 2 s each, so a
// close that embedded the jobs in hand would take a minute.
TEST_F(ProjectionTest, CloseWaitsOnlyForTheEmbeddingInProgress) {
  constexpr int kRows = 40;
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "KORVANE_PROJECTION_BATCH=1" : "one text per call");
    if (batch) ::setenv("KORVANE_PROJECTION_BATCH", "1", 1);
    db_name = batch ? "batch.db" : "single.db";
    auto embedder = std::make_shared<HangingEmbedder>(std::chrono::seconds(2));
    open(embedder);
    enrol("note");
    ASSERT_TRUE(write_nodes("note", kRows, std::string(600, 'x') + " ").has_value());
    // Every call the gate lets through held (of one text, or of a part of a batch), jobs
    // behind them.
    const auto& shared = *engine->projection().shared();
    const uint64_t calls = std::min(shared.embed_gate.capacity(),
                                    2 * std::min(shared.embed_lanes, ProjectionRuntimeShared::kMaxJobsPerBatch));
    ASSERT_TRUE(eventually([&] {
      const auto s = engine->projection().snapshot();
      return embedder->entered.load() == calls && s.in_flight == 2 * ProjectionRuntimeShared::kMaxJobsPerBatch;
    }));
    auto closed = std::async(std::launch::async, [&] { return engine->close(); });
    ASSERT_TRUE(eventually([&] { return engine->projection().snapshot().shutdown; }));
    const auto released = std::chrono::steady_clock::now();
    embedder->release();
    ASSERT_TRUE(closed.get().has_value());
    const double close_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
    ::unsetenv("KORVANE_PROJECTION_BATCH");
    std::cout << "close after the call in progress returned: " << close_s << " s\n";
    // No call after those in progress: close embedded nothing more.
    EXPECT_EQ(embedder->entered.load(), calls);
    // Only what those calls embedded is settled: one text each, or one batch each.
    const int64_t settled = count("SELECT COUNT(*) FROM _korvane_projection_terminal");
    EXPECT_EQ(settled, count("SELECT COUNT(*) FROM vector_default"));
    EXPECT_LE(settled, static_cast<int64_t>(batch ? 2 * ProjectionRuntimeShared::kMaxJobsPerBatch : calls));
    EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures'"), 0);

    open(std::make_shared<FakeEmbedder>());
    ASSERT_TRUE(engine->drain(kDrainMs).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), kRows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'failed'"), 0);
    engine->close();
    engine.reset();
  }
}

TEST_F(ProjectionTest, ACommitThatKeepsFailingEndsAsRecordedFailures) {
  open(std::make_shared<FakeEmbedder>());
  std::atomic<int> attempts{0};
  engine->projection().shared()->commit_fault = [&](sql::Connection&) -> sql::SqlResult<void> {
    attempts.fetch_add(1);
    return sql::sql_failure(19, "injected constraint failure");
  };
  auto recorder = std::make_shared<RecordingSubscriber>();
  engine->attach_subscriber(recorder);
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 2).has_value());
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_LE(attempts.load(), 2 * static_cast<int>(ProjectionRuntimeShared::kMaxCommitAttempts));
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_projection_terminal WHERE state = 'failed'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures' AND "
                  "json_extract(payload_json, '$.failure_code') = 'StorageError' AND "
                  "json_extract(payload_json, '$.error') LIKE 'SQLITE_CONSTRAINT: injected%'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default"), 0);
}

TEST_F(ProjectionTest, AFaultInTheWorkerCommitsTheBatchAsPanicked) {
  open(std::make_shared<FakeEmbedder>());
  engine->projection().shared()->commit_fault = [](sql::Connection&) -> sql::SqlResult<void> {
    throw std::runtime_error("fault inside the commit");
  };
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 3).has_value());
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'projection_failures' AND "
                  "json_extract(payload_json, '$.failure_code') = 'ProjectionPanic'"),
            3);
}

TEST_F(ProjectionTest, ReadinessAndDrainWithoutAUsableEmbedder) {
  open(nullptr);
  enrol("note");
  enrol("edge_fact");
  ASSERT_TRUE(write_nodes("note", 2).has_value());

  auto readiness = engine->read_embedding_readiness();
  ASSERT_TRUE(readiness.has_value());
  EXPECT_EQ(readiness->state, ReadinessState::Blocked);
  EXPECT_EQ(readiness->pending_count, 2u);
  auto drained = engine->drain(1000);
  ASSERT_FALSE(drained.has_value());
  ASSERT_EQ(drained.error().code(), ErrorCode::EmbedderRequiredError);
  EXPECT_EQ(drained.error().get<EmbedderRequiredDetails>()->operation, "vector_projection");

  ASSERT_TRUE(engine->write({make_edge("a", "b", "a body")}).has_value());
  auto conn = connect();
  struct Case {
    bool has_embedder, usable;
    ReadinessState state;
  };
  for (const Case& c : {Case{false, false, ReadinessState::Blocked}, Case{true, false, ReadinessState::Deferred},
                        Case{true, true, ReadinessState::Processing}}) {
    auto r = compute_embedding_readiness(conn, c.has_embedder, c.usable);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->affected_kinds, (std::vector<std::string>{"edge_fact", "note"}));
    EXPECT_EQ(r->pending_count, 3u);
    EXPECT_EQ(r->details.has_value(), c.state == ReadinessState::Blocked);
    if (r->details) {
      EXPECT_EQ(r->details->operation, "graph_edge_body_projection");
    }
  }

  // A runtime that holds no embedder (the dense arm disabled) queues nothing, and the
  // engine's drain then waits only for jobs in hand instead of for the pending rows.
  EXPECT_TRUE(*connection_has_pending_projection_work(conn));
  engine->projection().notify_new_work();
  EXPECT_EQ(engine->projection().wait_no_jobs(std::chrono::steady_clock::now()), RuntimeWait::Done);
  EXPECT_EQ(engine->projection().wait_idle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            RuntimeWait::Deadline);
}

TEST_F(ProjectionTest, CloseEndsAWaitingDrainWithClosingError) {
  open(std::make_shared<SlowEmbedder>(std::chrono::milliseconds(20)));
  enrol("note");
  ASSERT_TRUE(write_nodes("note", 6000).has_value());  // two minutes of embedding: the drain cannot end first
  std::promise<Result<void>> drained;
  std::thread waiter([&] { drained.set_value(engine->drain(kDrainMs)); });
  ASSERT_TRUE(eventually([&] { return engine->projection().snapshot().in_flight > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the drain is waiting
  engine->close();
  auto result = drained.get_future().get();
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), ErrorCode::ClosingError);
}

TEST_F(ProjectionTest, ReadinessCountsOnlyRowsPastTheCursorAndValidEdges) {
  open(nullptr);
  auto none = engine->read_embedding_readiness();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->state, ReadinessState::Ready);
  EXPECT_TRUE(none->affected_kinds.empty());
  enrol("note");
  enrol("edge_fact");
  ASSERT_TRUE(write_nodes("note", 1).has_value());
  EdgeWrite expired = make_edge("a", "b", "gone");
  expired.t_invalid = 1;
  ASSERT_TRUE(engine->write({expired}).has_value());
  exec("INSERT INTO _korvane_open_state(key, value) VALUES('projection_cursor', '1') "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  auto r = engine->read_embedding_readiness();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReadinessState::Ready);
  EXPECT_EQ(r->pending_count, 0u);
}

TEST_F(ProjectionTest, EnrolmentFollowsTheDeclaredVectorProjection) {
  open(std::make_shared<FakeEmbedder>());
  ASSERT_TRUE(write_nodes("note", 3, "early ").has_value());  // nothing declared: up_to_date, no vector
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_kinds WHERE kind = 'note'"), 0);

  declare_vector_projection();
  ASSERT_TRUE(engine->write({make_node("note", "declared"), make_node("Note", "capital"), make_node("doc", "d")})
                  .has_value());
  EXPECT_EQ(text("SELECT group_concat(kind) FROM (SELECT kind FROM _korvane_vector_kinds ORDER BY kind)"), "doc,note");
  ASSERT_TRUE(engine->drain(kDrainMs).has_value());
  // The earlier notes were stranded and are embedded now; "Note" never is.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE kind = 'note'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE kind = 'doc' AND source_type = 'article'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_default WHERE kind = 'Note'"), 0);

  // A vector sub-target without the searchable role governs nothing: the next open
  // removes node enrolments and keeps edge_fact.
  engine->close();
  exec("DELETE FROM _korvane_projection_registry");
  enrol("edge_fact");
  declare_vector_projection(/*searchable=*/false);
  open(std::make_shared<FakeEmbedder>());
  EXPECT_EQ(text("SELECT group_concat(kind) FROM _korvane_vector_kinds"), "edge_fact");
}

TEST_F(ProjectionTest, WithoutAnEmbedderABatchEnrolsNothing) {
  open(nullptr);
  declare_vector_projection();
  ASSERT_TRUE(write_nodes("note", 2).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM _korvane_vector_kinds"), 0);
  EXPECT_TRUE(engine->drain(1000).has_value());
}

TEST_F(ProjectionTest, EmbedTextUsesTheConfiguredEmbedder) {
  open(nullptr);
  EXPECT_EQ(engine->embed_text("x").error().code(), ErrorCode::EmbedderNotConfiguredError);
  auto failing = std::make_shared<FakeEmbedder>();
  failing->fail_with = "no";
  db_name = "with-embedder.db";
  open(failing);
  EXPECT_EQ(engine->embed_text("x").error().code(), ErrorCode::EmbedderError);
  failing->fail_with.clear();
  EXPECT_EQ(engine->embed_text("x")->size(), 8u);
  engine->close();
  EXPECT_EQ(engine->embed_text("x").error().code(), ErrorCode::ClosingError);
  EXPECT_EQ(engine->drain(0).error().code(), ErrorCode::ClosingError);
}

}  // namespace
}  // namespace korvane::testing
