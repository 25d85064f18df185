/*
 * Checks the lifecycle observation parts on their own and through a live engine: subscriber
 * dispatch, error and query counters, the statement-profiling callback's profile and
 * slow-statement decisions, and WAL attribution output. The WAL attribution tests re-run this same
 * test binary as a child process, filtered to WalAttributionChild, with environment variables set
 * or unset. `run_child` captures the child's stderr through a pipe and strips lines it does not
 * test, and `lines_of` splits that text so each phase line can be checked.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/observe/counters.h"
#include "engine/observe/statement_profiling.h"
#include "engine/observe/subscriber_registry.h"
#include "engine/store/wal_attribution.h"
#include "support/recording_subscriber.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using lifecycle::EventPhase;
using lifecycle::EventSource;
using lifecycle::EventSurface;
using lifecycle::LifecycleEvent;
using testing::RecordingSubscriber;

// Attaches another subscriber from inside its own callback.
class AttachingSubscriber : public RecordingSubscriber {
 public:
  // Holds a reference, so the registry must outlive this subscriber.
  explicit AttachingSubscriber(lifecycle::SubscriberRegistry& registry) : registry_(registry) {}
  void on_event(const LifecycleEvent& event) override {
    RecordingSubscriber::on_event(event);
    // Attaches only on the first event, so later dispatches do not keep adding subscribers.
    if (!attached) {
      attached = std::make_shared<RecordingSubscriber>();
      registry_.attach_persistent(attached);
    }
  }
  std::shared_ptr<RecordingSubscriber> attached;

 private:
  lifecycle::SubscriberRegistry& registry_;
};

TEST(SubscriberRegistry, CallbacksRunOutsideTheLockOnACopy) {
  lifecycle::SubscriberRegistry registry;
  auto first = std::make_shared<AttachingSubscriber>(registry);
  registry.attach_persistent(first);
  LifecycleEvent event{std::nullopt, EventSurface::Write, EventPhase::Started, EventSource::Engine};
  registry.dispatch(event);  // would deadlock if the lock were held during callbacks
  ASSERT_TRUE(first->attached);
  EXPECT_TRUE(first->attached->events.empty());  // not part of the dispatch that attached it
  registry.dispatch(event);
  // The first subscriber saw both dispatches but the one it attached saw only the second, which
  // shows each dispatch walks a copy taken before any callback runs.
  EXPECT_EQ(first->events.size(), 2u);
  EXPECT_EQ(first->attached->events.size(), 1u);
  EXPECT_EQ(registry.snapshot().size(), 2u);
}

TEST(Counters, ErrorsAreCountedPerCodeName) {
  lifecycle::Counters counters;
  counters.record_error("StorageError");
  counters.record_error("StorageError");
  counters.record_error("ClosingError");
  counters.queries += 3;
  auto snapshot = counters.snapshot();
  // Errors are keyed by their code-name string and counted once per call; the ordered map makes
  // the comparison independent of recording order.
  EXPECT_EQ(snapshot.errors, (std::map<std::string, uint64_t>{{"ClosingError", 1}, {"StorageError", 2}}));
  EXPECT_EQ(snapshot.queries, 3u);
  // Counters that were never touched read as zero in the snapshot.
  EXPECT_EQ(snapshot.cache_hit, 0u);
  EXPECT_EQ(snapshot.cache_miss, 0u);
}

TEST(StatementProfiling, SlowMeansStrictlyAboveTheThreshold) {
  auto registry = std::make_shared<lifecycle::SubscriberRegistry>();
  auto recorder = std::make_shared<RecordingSubscriber>();
  registry->attach_persistent(recorder);
  // The flag and threshold are shared atomics, so the loop can change them between calls without
  // rebuilding the context; the threshold is in milliseconds.
  lifecycle::ProfileContext ctx{registry, std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<std::atomic<uint64_t>>(100)};
  // One millisecond in nanoseconds, the unit the trampoline receives.
  const uint64_t ms = 1'000'000;
  struct Case {
    bool profiling;
    uint64_t threshold, elapsed_ns;
    size_t profiles, slow;
  };
  // Elapsed time is compared in whole milliseconds and must be strictly above the threshold: 101
  // ms is slow at 100, but 101 ms minus 1 ns truncates to 100 and is not. Profiles are recorded
  // only while profiling is on, whether or not the statement is slow.
  const Case cases[] = {
      {false, 100, 100 * ms, 0, 0},     {false, 100, 101 * ms, 0, 1},      {false, 100, 101 * ms - 1, 0, 0},
      {true, 100, 100 * ms, 1, 0},      {true, 100, 101 * ms, 1, 1},       {false, 0, ms, 0, 1},
      {false, 0, ms - 1, 0, 0},         {true, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    recorder->profiles.clear();
    recorder->slow.clear();
    ctx.profiling_enabled->store(c.profiling);
    ctx.slow_threshold_ms->store(c.threshold);
    lifecycle::profile_callback_trampoline(&ctx, "SELECT 1", c.elapsed_ns);
    EXPECT_EQ(recorder->profiles.size(), c.profiles) << c.threshold << " " << c.elapsed_ns;
    EXPECT_EQ(recorder->slow.size(), c.slow) << c.threshold << " " << c.elapsed_ns;
  }
  recorder->slow.clear();
  ctx.slow_threshold_ms->store(0);
  // With a threshold of zero, 5 ms is slow; the event keeps the SQL text as given and the duration
  // in whole milliseconds.
  lifecycle::profile_callback_trampoline(&ctx, "SELECT 'caf\xC3\xA9'", 5 * ms);
  ASSERT_EQ(recorder->slow.size(), 1u);
  EXPECT_EQ(recorder->slow[0].sql, "SELECT 'caf\xC3\xA9'");
  EXPECT_EQ(recorder->slow[0].duration_ms, 5u);
  lifecycle::profile_callback_trampoline(&ctx, "SELECT '\xFF'", 5 * ms);  // not UTF-8: ignored
  lifecycle::profile_callback_trampoline(&ctx, nullptr, 5 * ms);
  // A null SQL text or a null context records nothing, so the slow count stays at one.
  lifecycle::profile_callback_trampoline(nullptr, "SELECT 1", 5 * ms);
  EXPECT_EQ(recorder->slow.size(), 1u);
}

TEST(StatementProfiling, EngineConnectionsReportTheirStatements) {
  testing::TempDir dir;
  auto opened = Engine::open_with_choice(dir.file("mem.db"), NoEmbedderChoice{});
  ASSERT_TRUE(opened.has_value());
  Engine& engine = *opened->engine;
  auto recorder = std::make_shared<RecordingSubscriber>();
  engine.attach_subscriber(recorder);
  // A zero threshold plus profiling makes every statement on every engine connection report.
  engine.set_slow_threshold_ms(0);
  ASSERT_TRUE(engine.set_profiling(true));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(engine.dispatch_read<int64_t>([](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
      auto v = ctx.connection.query_int64("SELECT 1");
      if (!v) return std::unexpected(v.error());
      return v->value_or(0);
    }));
  }
  ASSERT_TRUE(engine.with_writer<int>([](sql::Connection& w) -> Result<int> {
    (void)w.query_int64("SELECT 2");
    return 0;
  }));
  // The recorder's mutex is held while reading, since callbacks can arrive from the engine's
  // connection threads.
  std::lock_guard lock(recorder->mutex);
  // At least nine: eight reads plus the writer's statement; the bound is a minimum so that
  // statements the engine runs itself do not fail the test.
  EXPECT_GE(recorder->profiles.size(), 9u);
}

// ---- WAL attribution --------------------------------------------------------------

// Runs in a child process (see below) with KORVANE_WAL_ATTRIBUTION in its environment.
TEST(WalAttributionChild, OpenReadClose) {
  // Skips in a normal run; only `run_child` sets this variable, to the database path.
  if (std::getenv("KORVANE_TEST_WAL_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child process";
  auto opened = Engine::open_with_choice(std::getenv("KORVANE_TEST_WAL_CHILD"), NoEmbedderChoice{});
  ASSERT_TRUE(opened.has_value());
  auto read = opened->engine->dispatch_read<int64_t>([](ReaderContext& ctx) -> sql::SqlResult<int64_t> {
    // Opens an attributed reader transaction so the child emits reader phase lines before closing.
    auto tx = begin_attributed_reader_tx(ctx);
    if (!tx) return std::unexpected(tx.error());
    return 1;
  });
  ASSERT_TRUE(read.has_value());
  opened->engine->close();
}

// Forks and execs this test binary as a child, returning its stderr without the tuning-switch
// lines; `wal_value` null means the attribution variable is absent.
std::string run_child(const std::string& db, const char* wal_value) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Stderr goes into the pipe and stdout to /dev/null, so only the child's diagnostic lines are
    // captured.
    dup2(pipe_fds[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(pipe_fds[0]);
    setenv("KORVANE_TEST_WAL_CHILD", db.c_str(), 1);
    // Unsetting matters for the null case: the variable must be absent even if the parent's
    // environment has it.
    if (wal_value) setenv("KORVANE_WAL_ATTRIBUTION", wal_value, 1); else unsetenv("KORVANE_WAL_ATTRIBUTION");
    // /proc/self/exe re-runs the current binary, and the filter limits it to the child test.
    execl("/proc/self/exe", "observation_test", "--gtest_filter=WalAttributionChild.*", nullptr);
    // Reached only if exec fails; _exit leaves the forked copy of the parent's test state
    // untouched.
    _exit(127);
  }
  // The parent closes its write end so that reading ends at EOF once the child exits.
  close(pipe_fds[1]);
  std::string out;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(pipe_fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Lines of the SQLite tuning switches (on when the suite runs on the engine's page cache)
  // are not this test's business.
  std::string kept;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    end = end == std::string::npos ? out.size() : end + 1;
    // Compares the first 17 characters, the length of the prefix, and keeps every other line with
    // its newline.
    if (out.compare(pos, 17, "perf-experiment: ") != 0) kept.append(out, pos, end - pos);
    pos = end;
  }
  return kept;
}

// Splits on newlines without producing a trailing empty line: "a\nb\n" gives {"a", "b"} and empty
// text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(WalAttribution, PresentEvenEmptyPrintsWholeLinesAbsentPrintsNothing) {
  testing::TempDir dir;
  // With the variable absent the child prints nothing.
  EXPECT_EQ(run_child(dir.file("quiet.db"), nullptr), "");

  // An empty value still counts as present and turns the output on.
  auto lines = lines_of(run_child(dir.file("loud.db"), ""));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("slice65_wal role=", 0), 0u) << line;
    EXPECT_NE(line.find(" elapsed_ms="), std::string::npos) << line;
  }
  // The first line, with its timing cut off, is the writer's open.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" elapsed_ms")), "slice65_wal role=writer index=0 phase=opened");
  size_t reader_opened = 0;
  for (const auto& line : lines) reader_opened += line.find("role=reader_worker") != std::string::npos &&
                                                   line.find("phase=opened") != std::string::npos;
  // Each of the eight reader workers reports its own open.
  EXPECT_EQ(reader_opened, 8u);
  // One request on reader 0: its snapshot phases, then completed and idle.
  std::vector<std::string> reader0;
  for (const auto& line : lines) {
    if (line.find("role=reader_worker index=0 ") != std::string::npos) {
      // Keeps only the text from "phase=" up to " elapsed_ms".
      reader0.push_back(line.substr(line.find("phase="), line.find(" elapsed_ms") - line.find("phase=")));
    }
  }
  EXPECT_EQ(reader0, (std::vector<std::string>{"phase=opened", "phase=transaction_opened", "phase=snapshot_acquired",
                                               "phase=completed", "phase=idle"}));
}

TEST(WalAttribution, DisabledCollectorKeepsNothing) {
  // A collector built disabled ignores registrations and phase updates, so its snapshot stays
  // empty.
  WalAttributionCollector collector(false);
  collector.register_connection(WalRole::Writer, 0);
  collector.set(WalRole::ReaderWorker, 3, true, wal_phase::kSnapshotAcquired);
  EXPECT_TRUE(collector.snapshot().empty());
}

}  // namespace
}  // namespace korvane
