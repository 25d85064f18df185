/*
 * Checks what opening an engine reports, which failures happen before the lock is taken and which
 * after, and what a close releases. open_ok opens and expects success. poke changes the database
 * file directly, with no engine open, so the next open meets prepared content. Each test opens a
 * fresh file in its own TempDir. A parameterised suite interrupts a slow migration step and checks
 * that the step rolled back whole and that the next open completes it. The close tests cover
 * repeated and racing closes and a closed engine answering ClosingError.
 */
#include <gtest/gtest.h>

#include "engine/store/connection_setup.h"
#include "engine/engine.h"
#include "engine/store/sqlite_vec_extension.h"
#include "engine/write/write_cursor.h"
#include "schema/migration_runner.h"
#include "support/fake_embedder.h"
#include "support/late_interruption.h"
#include "support/process_probe.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// On failure this records a non-fatal failure with the described error and returns an empty
// OpenedEngine, so the test goes on to its next check.
OpenedEngine open_ok(const std::string& path, EmbedderChoice choice = NoEmbedderChoice{}) {
  auto opened = Engine::open_with_choice(path, std::move(choice));
  if (!opened) ADD_FAILURE() << describe_open_error(opened.error());
  return opened ? std::move(*opened) : OpenedEngine{};
}

// Runs statements on the database file outside any engine.
void poke(const std::string& path, std::string_view sql) {
  // The sqlite-vec extension is registered before the connection opens, since the file holds the
  // engine's vector tables.
  ASSERT_TRUE(register_sqlite_vec_extension().has_value());
  auto conn = open_managed_connection(path);
  ASSERT_TRUE(conn.has_value());
  // The failing statement is printed, which tells the cases of a table-driven test apart.
  ASSERT_TRUE(conn->execute_batch(sql).has_value()) << sql;
}

// A fresh file starts at version 0 and takes one step for each version from 1 to 31. The default
// identity is reported even though no embedder was loaded.
TEST(EngineOpen, WithoutEmbedderReportsTheMigrationAndTheDefaultIdentity) {
  TempDir dir;
  auto opened = open_ok(dir.file("mem.db"));
  ASSERT_TRUE(opened.engine);
  const OpenReport& report = *opened.report;
  EXPECT_EQ(report.schema_version_before, 0u);
  EXPECT_EQ(report.schema_version_after, 31u);
  ASSERT_EQ(report.migration_steps.size(), 31u);
  EXPECT_EQ(report.migration_steps.front().step_id, 1u);
  EXPECT_EQ(report.migration_steps.back().step_id, 31u);
  EXPECT_EQ(report.query_backend, "korvane-query + sqlite-vec");
  EXPECT_EQ(report.default_embedder, default_embedder_identity());
  EXPECT_TRUE(report.embedder_mean_centering_required);
  EXPECT_FALSE(report.embedder_mean_vec_pinned);
  EXPECT_FALSE(report.dense_disabled);
  EXPECT_TRUE(report.embedder_events.empty());
  EXPECT_FALSE(report.embedder_download_ms.has_value());
  EXPECT_FALSE(report.embedder_device_resolution.has_value());
  EXPECT_FALSE(report.embedder_gpu_allocation_witness.has_value());
  ASSERT_TRUE(report.reranker_device_resolution.has_value());
  EXPECT_FALSE(report.reranker_device_resolution->effective_device.has_value());  // the CPU
  EXPECT_FALSE(opened.engine->embedder());
  // The temporary directory is canonicalised first: the engine reports the resolved path, so a
  // symlinked temp directory would otherwise not compare equal.
  EXPECT_EQ(opened.engine->path(), std::filesystem::canonical(dir.path()).string() + "/mem.db");

  opened.engine->close();
  // The reopen runs no steps and reads version 31 both before and after, so migrations are done
  // only once per file.
  auto again = open_ok(dir.file("mem.db"));
  EXPECT_TRUE(again.report->migration_steps.empty());
  EXPECT_EQ(again.report->schema_version_before, 31u);
  EXPECT_EQ(again.report->schema_version_after, 31u);
}

TEST(EngineOpen, CustomEmbedderGivesItsIdentityAndNoDeviceOutcome) {
  TempDir dir;
  auto embedder = std::make_shared<testing::FakeEmbedder>(16, "fake", "rev-7");
  auto opened = open_ok(dir.file("mem.db"), CustomEmbedderChoice{embedder});
  // The identity is built from the embedder's own name, revision and dimension: FakeEmbedder(16,
  // "fake", "rev-7") gives EmbedderIdentity("fake", "rev-7", 16).
  EXPECT_EQ(opened.report->default_embedder, EmbedderIdentity("fake", "rev-7", 16));
  EXPECT_FALSE(opened.report->embedder_mean_centering_required);
  EXPECT_FALSE(opened.report->embedder_device_resolution.has_value());
  EXPECT_EQ(opened.engine->embedder().get(), embedder.get());
  opened.engine->close();

  // A caller-supplied resolution is reported as given, and it adds no embedder events.
  DeviceResolution resolution;
  resolution.reason = DeviceFallbackReason::CudaNotCompiled;
  auto with_device = open_ok(dir.file("mem.db"), CallerEmbedderWithDeviceResolution{resolution, embedder});
  ASSERT_TRUE(with_device.report->embedder_device_resolution.has_value());
  EXPECT_EQ(with_device.report->embedder_device_resolution->reason, DeviceFallbackReason::CudaNotCompiled);
  EXPECT_TRUE(with_device.report->embedder_events.empty());
}

TEST(EngineOpen, EmbedderDimensionMustBeAPositiveMultipleOfEight) {
  TempDir dir;
  // 0 is not positive, 12 is not a multiple of eight (8 × 1.5), and 385 is one past 8 × 48. Each
  // is refused with EmbedderDimensionMismatch{0, dimension}.
  for (uint32_t dimension : {0u, 12u, 385u}) {
    auto embedder = std::make_shared<testing::FakeEmbedder>(dimension);
    auto opened = Engine::open_with_choice(dir.file("mem.db"), CustomEmbedderChoice{embedder});
    ASSERT_FALSE(opened.has_value()) << dimension;
    EXPECT_EQ(std::get<EmbedderDimensionMismatch>(opened.error()), (EmbedderDimensionMismatch{0, dimension}));
  }
  // The refusal released the lock and created no vector table.
  auto opened = open_ok(dir.file("mem.db"), CustomEmbedderChoice{std::make_shared<testing::FakeEmbedder>(16)});
  // This open only succeeds if none of the three refusals left the lock held.
  ASSERT_TRUE(opened.engine);
}

// A failure after the writer migrated the file (here the embedder's dimension, refused at
// boot) removes the lock file the open created, or puts back the content of one that was
// there before.
TEST(EngineOpen, ALateFailureLeavesNoLockFileOfItsOwn) {
  TempDir dir;
  const std::string lock = dir.file("mem.db.lock");
  // A dimension of 12 is refused only after the writer has migrated the file, which makes this a
  // late failure.
  auto refused = [&] {
    auto opened =
        Engine::open_with_choice(dir.file("mem.db"), CustomEmbedderChoice{std::make_shared<testing::FakeEmbedder>(12)});
    ASSERT_FALSE(opened.has_value());
    ASSERT_TRUE(std::holds_alternative<EmbedderDimensionMismatch>(opened.error()));
  };
  refused();
  // No lock file existed before the open, so none may exist after it.
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{})->report->schema_version_before,
            schema::kSupportedSchemaVersion);  // the steps stay done
  // Known content goes into a lock file that exists before the open, and the refused open must
  // leave exactly that content.
  testing::write_file(lock, "4242\n");
  refused();
  EXPECT_EQ(testing::read_file(lock), "4242\n");
}

TEST(EngineOpen, DefaultEmbedderFailsWithTheLoaderErrorBeforeTheLock) {
  TempDir dir;
  auto opened = Engine::open_default_embedder(dir.file("mem.db"));
  ASSERT_FALSE(opened.has_value());
  const auto& load = std::get<EmbedderLoad>(opened.error());
  // rfind with position 0 is a prefix test: the message must begin with the loader's label.
  EXPECT_EQ(load.message.rfind("default embedder loader: ", 0), 0u) << load.message;
  EXPECT_FALSE(std::filesystem::exists(dir.file("mem.db.lock")));
}

TEST(EngineOpen, RerankerPolicyThatCannotBeHonouredFailsBeforeTheLock) {
  TempDir dir;
  // The variable is unset right after the open, before any assertion can end the test, so later
  // tests do not see it.
  setenv("KORVANE_RERANK_DEVICE", "gpu", 1);
  auto opened = Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{});
  unsetenv("KORVANE_RERANK_DEVICE");
  ASSERT_FALSE(opened.has_value());
  const auto& policy = std::get<RerankerDevicePolicyError>(opened.error());
  EXPECT_EQ(policy.message(), "invalid KORVANE_RERANK_DEVICE=\"gpu\"; expected auto, cpu, or cuda:N");
  EXPECT_FALSE(std::filesystem::exists(dir.file("mem.db.lock")));
}

// A file a step takes seconds to migrate: the version before the step, what fills the
// file, and a count that the step changes from `before` to `after` (-1: its table does
// not exist).
struct LongStep {
  // The test-name suffix.
  const char* name;
  // The file is migrated up to this version, so the next open's first step is the slow one.
  uint32_t version;
  // A SQL batch that runs after that migration, sized so that the step takes long enough to
  // interrupt.
  const char* fill;
  const char* count;
  int64_t before, after;
};

class EngineOpenLongStep : public ::testing::TestWithParam<LongStep> {};

// An interruption stops the step in progress and rolls it back whole; the next open
// migrates the file whole.
TEST_P(EngineOpenLongStep, AnInterruptionStopsAMigrationStepAndTheNextOpenCompletesIt) {
  const LongStep& step = GetParam();
  TempDir dir;
  const std::string path = dir.file("mem.db");
  // Each call opens a new connection. It gives -1 both when the query fails (a missing table) and
  // when it yields no value.
  auto count = [&] {
    auto conn = open_managed_connection(path);
    EXPECT_TRUE(conn.has_value());
    auto value = conn->query_int64(step.count);
    return value ? value->value_or(-1) : -1;
  };
  {
    ASSERT_TRUE(register_sqlite_vec_extension().has_value());
    auto conn = open_managed_connection(path);
    ASSERT_TRUE(conn.has_value());
    // Only the first `version` steps of the registry run here; the open below runs the rest.
    ASSERT_TRUE(schema::migrate_with_event_sink(*conn, schema::migration_registry().first(step.version)).has_value());
    ASSERT_TRUE(conn->execute_batch(step.fill));
  }
  ASSERT_EQ(count(), step.before);
  // The open receives this helper's interruption. The helper reports when it requested the stop
  // and when the open ended, and the two are compared below.
  const testing::LateInterruption late;
  auto interrupted = Engine::open_with_choice(path, NoEmbedderChoice{}, late.interruption());
  const int64_t ended_ms = late.elapsed_ms();
  // An open that succeeds finished its migration before the interruption came, so the fill must be
  // larger.
  ASSERT_FALSE(interrupted.has_value()) << "opened in " << ended_ms << " ms: enlarge the file";
  const int64_t requested_at_ms = late.requested_at_ms();
  ASSERT_GE(requested_at_ms, 0);
  // Stopped at once rather than at the end of the migration (the bound is wide: a loaded
  // machine).
  EXPECT_LT(ended_ms - requested_at_ms, 2000) << "stopped " << ended_ms - requested_at_ms << " ms late";
  {
    auto conn = open_managed_connection(path);
    ASSERT_TRUE(conn.has_value());
    // user_version still equals the starting version, and the count is back to `before`, so no
    // part of the interrupted step stayed.
    EXPECT_EQ(conn->query_int64("PRAGMA user_version")->value_or(-1), step.version)
        << "the step in progress rolled back";
  }
  EXPECT_EQ(count(), step.before);

  // A plain open now migrates from `version` to 31. After close, the count reaches `after`: -1
  // becomes 60000 for fielded_index, and 0 becomes 40000 for json_text.
  auto opened = open_ok(path);
  ASSERT_TRUE(opened.engine);
  EXPECT_EQ(opened.report->schema_version_before, step.version);
  EXPECT_EQ(opened.report->schema_version_after, 31u);
  ASSERT_TRUE(opened.engine->close().has_value());
  EXPECT_EQ(count(), step.after);
}

// Random hex lengthens each body, so a step over tens of thousands of rows takes seconds. In the
// json_text case the rows copied into search_index before the step hold the bodies as json_object
// wrote them, with the line break escaped, and there 'mike' matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Steps, EngineOpenLongStep,
    ::testing::Values(
        // The fielded full-text index is filled from every node.
        LongStep{"fielded_index", 16, R"sql(
          WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)
          INSERT INTO canonical_nodes(write_cursor, kind, body)
          SELECT i, 'note', json_object('text', 'note ' || i || ' ' || hex(randomblob(60)) || ' ' || hex(randomblob(60)))
          FROM n;
        )sql",
                 "SELECT COUNT(*) FROM search_index_v2", -1, 60000},
        // The node full-text rows of JSON bodies with escapes are indexed again with their
        // text: a word after a line break is found.
        LongStep{"json_text", 28, R"sql(
          WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
          INSERT INTO canonical_nodes(write_cursor, kind, body)
          SELECT i, 'note', json_object('text', 'note ' || i || char(10) || 'mike ' || hex(randomblob(60))) FROM n;
          INSERT INTO search_index(body, kind, write_cursor) SELECT body, kind, write_cursor FROM canonical_nodes;
        )sql",
                 "SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'mike'", 0, 40000}),
    [](const ::testing::TestParamInfo<LongStep>& param) { return std::string(param.param.name); });

// The baseline is taken first, so threads of other engines in the process are not counted as the
// eight readers.
TEST(EngineOpen, EightReaderThreadsRunWhileOpenAndNoneAfterClose) {
  TempDir dir;
  size_t before = testing::count_threads("korvane-reader-");
  auto opened = open_ok(dir.file("mem.db"));
  EXPECT_EQ(testing::count_threads("korvane-reader-"), before + 8);
  const auto& names = opened.engine->reader_thread_names();
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.front(), "korvane-reader-0");
  EXPECT_EQ(names.back(), "korvane-reader-7");
  opened.engine->close();
  // settled_thread_count is used after the close rather than a single count_threads call.
  EXPECT_EQ(testing::settled_thread_count(before, "korvane-reader-"), before);
}

TEST(EngineOpen, ReaderConnectionsAreSetUpForReading) {
  TempDir dir;
  auto opened = open_ok(dir.file("mem.db"));
  // Eight dispatches, and every result must be the same, whichever reader runs it.
  for (int i = 0; i < 8; ++i) {
    auto settings = opened.engine->dispatch_read<std::string>([](ReaderContext& ctx) -> sql::SqlResult<std::string> {
      auto& c = ctx.connection;
      std::string out = c.query_text("PRAGMA journal_mode")->value_or("?");
      out += " " + std::to_string(c.query_int64("PRAGMA query_only")->value_or(-1));
      out += " " + std::to_string(c.query_int64("PRAGMA secure_delete")->value_or(-1));
      out += " " + c.query_text("SELECT vec_version()")->value_or("?");
      // The table creation has to fail, because the reader connection has query_only set to 1.
      auto refused = c.execute_batch("CREATE TABLE nope(x)");
      out += refused ? " writable" : " read-only";
      return out;
    });
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(*settings, "wal 1 1 v0.1.9 read-only");
  }
}

TEST(EngineOpen, SecondOpenOfTheSamePathIsLockedUntilClose) {
  TempDir dir;
  auto first = open_ok(dir.file("mem.db"));
  auto second = Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{});
  ASSERT_FALSE(second.has_value());
  // A second open inside the same process is refused too. The holder is this process's own id, so
  // the lock guards against another engine in the same process as well.
  EXPECT_EQ(std::get<DatabaseLocked>(second.error()).holder_pid, static_cast<uint32_t>(getpid()));
  first.engine.reset();  // dropping closes
  // The lock file stays after a close, yet the next open succeeds: the file's presence alone does
  // not lock.
  EXPECT_TRUE(std::filesystem::exists(dir.file("mem.db.lock")));
  EXPECT_TRUE(Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{}).has_value());
}

// The cursor is the largest write_cursor found in canonical_nodes, canonical_edges,
// operational_state and operational_mutations, or the stored tc33_reserved_write_cursor when that
// is larger. The stored value counts only as text: '+42' gives 42, while '42x', '+', '-' and a
// blob are ignored. 18446744073709551615 (2^64 − 1) is kept, and one more overflows and is
// ignored. A reserved 3 beside a node at 9 gives 9, and an edge at 5 beside a mutation at 3 gives
// 5.
TEST(EngineOpen, LastWriteCursorIsTheLargestStoredCursorOrTheReservedFloor) {
  struct Case {
    std::string_view setup;
    uint64_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"INSERT INTO canonical_nodes(write_cursor, kind, body) VALUES (7, 'note', 'x');", 7},
      {"INSERT INTO canonical_nodes(write_cursor, kind, body) VALUES (7, 'note', 'x');"
       "INSERT INTO operational_state VALUES ('c', 'k', '{}', NULL, 11);",
       11},
      {"INSERT INTO canonical_edges(write_cursor, kind, from_id, to_id) VALUES (5, 'k', 'a', 'b');"
       "INSERT INTO operational_mutations(collection_name, record_key, op_kind, payload_json, write_cursor) "
       "VALUES ('c', 'k', 'append', '{}', 3);",
       5},
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', '+42');", 42},
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', '42x');", 0},
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', '+');", 0},
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', '-');", 0},
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', X'3432');", 0},  // not text
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', '18446744073709551616');", 0},
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', '18446744073709551615');",
       18446744073709551615ull},
      {"INSERT INTO _korvane_open_state VALUES ('tc33_reserved_write_cursor', '3');"
       "INSERT INTO canonical_nodes(write_cursor, kind, body) VALUES (9, 'note', 'x');",
       9},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case starts from a migrated file: an open and a close, then poke, then the reopen that
    // reads the cursor.
    open_ok(dir.file("mem.db")).engine->close();
    poke(dir.file("mem.db"), c.setup);
    auto opened = open_ok(dir.file("mem.db"));
    EXPECT_EQ(opened.engine->last_write_cursor(), c.expected) << c.setup;
  }
}

TEST(EngineOpen, UnreadableCursorTableFailsTheOpenAndReleasesTheLock) {
  TempDir dir;
  open_ok(dir.file("mem.db")).engine->close();
  // The replacement table has the right name but only a column x.
  poke(dir.file("mem.db"), "DROP TABLE operational_state; CREATE TABLE operational_state(x);");
  auto opened = Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{});
  ASSERT_FALSE(opened.has_value());
  // Refused before the writer opened: the table is not what the file's version says.
  const auto& refused = std::get<Corruption>(opened.error());
  // The refusal comes at the SchemaProbe stage, and its finding lists the expected columns and the
  // ones found.
  EXPECT_EQ(refused.stage, OpenStage::SchemaProbe);
  EXPECT_NE(refused.finding.find("operational_state lacks the columns collection_name, record_key, payload_json, "
                                 "schema_id and write_cursor (it has x)"),
            std::string::npos)
      << refused.finding;
  // The lock can be taken again after the refusal, which shows that the failed open released it.
  auto lock = acquire_lock(std::filesystem::canonical(dir.path()).string() + "/mem.db");
  EXPECT_TRUE(lock.has_value());
}

TEST(EngineClose, ClosedEngineRefusesDatabaseWorkButStillAnswersItsCounters) {
  TempDir dir;
  auto opened = open_ok(dir.file("mem.db"));
  Engine& engine = *opened.engine;
  // Close can be repeated safely.
  ASSERT_TRUE(engine.close().has_value());
  ASSERT_TRUE(engine.close().has_value());  // a second close succeeds and does nothing

  auto read = engine.dispatch_read<int64_t>([](ReaderContext&) -> sql::SqlResult<int64_t> { return 1; });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), ErrorCode::ClosingError);
  auto write = engine.with_writer<int>([](sql::Connection&) -> Result<int> { return 1; });
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().code(), ErrorCode::ClosingError);
  EXPECT_EQ(engine.drain(0).error().code(), ErrorCode::ClosingError);

  // Profiling, the slow threshold and the counters are kept outside the database work, so they
  // still answer after close.
  EXPECT_TRUE(engine.set_profiling(true).has_value());
  engine.set_slow_threshold_ms(7);
  EXPECT_EQ(engine.slow_threshold_ms(), 7u);
  EXPECT_EQ(engine.counters().queries, 0u);
  EXPECT_FALSE(engine.dense_disabled());
  // Only the lock file's existence is checked here.
  EXPECT_TRUE(std::filesystem::exists(dir.file("mem.db.lock")));
}

TEST(EngineClose, RacingClosesBothReturnOnlyAfterEverythingIsReleased) {
  TempDir dir;
  std::string canonical = std::filesystem::canonical(dir.path()).string() + "/mem.db";
  // Both threads close the same engine. Both counts must reach 2, so the close that loses the race
  // still returns only after the reader threads have ended and the lock is free.
  for (int round = 0; round < 5; ++round) {
    auto opened = open_ok(dir.file("mem.db"));
    std::atomic<int> released_before_return{0};
    std::mutex check;
    auto closer = [&] {
      opened.engine->close();
      std::lock_guard lock(check);  // the two checks must not hold the lock file at once
      if (testing::settled_thread_count(0, "korvane-reader-") == 0 && acquire_lock(canonical).has_value()) {
        released_before_return.fetch_add(1);
      }
    };
    std::thread a(closer), b(closer);
    a.join();
    b.join();
    EXPECT_EQ(released_before_return.load(), 2);
  }
}

// With nothing pending, drain succeeds even with a zero bound.
TEST(EngineDrain, IdleEngineDrainsAtOnce) {
  TempDir dir;
  auto opened = open_ok(dir.file("mem.db"));
  EXPECT_TRUE(opened.engine->drain(0).has_value());
}

}  // namespace
}  // namespace korvane
