// Crash safety of erasure: a forked child writes a source, searches it (telemetry),
// erases it and purges a node, and is SIGKILLed at a random moment of that work. After
// each kill the database is checked: the erasure is applied fully or not at all, the
// next completion discharges what the killed one left, and nothing else is lost.
// KORVANE_ERASURE_CRASH_ROUNDS sets the number of rounds (bench/erasure runs 50).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "engine/store/connection_setup.h"
#include "engine/search/search_hit.h"
#include "engine/search/search_request.h"
#include "support/engine_fixture.h"
#include "support/fake_embedder.h"

namespace korvane::testing {
namespace {

// Each round's child writes this many nodes and edges under source "r<round>". When no audit
// record is found, the parent expects every one of them back.
constexpr int kNodes = 120;
constexpr int kEdges = 10;

// An unset variable gives 4 rounds. Values below 1 are raised to 1, including non-numeric text,
// which atoi turns into 0.
int rounds() {
  const char* text = std::getenv("KORVANE_ERASURE_CRASH_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 4;
}

// Both the child and the parent's follow-up open use a new fake embedder of dimension 64.
EmbedderChoice fake_embedder() { return CustomEmbedderChoice{std::make_shared<FakeEmbedder>(64)}; }

// The child's work; its exit code says how far it got (the parent kills it before).
[[noreturn]] void child(const std::string& db, const std::string& sink, int round, int ready_fd) {
  // Exit codes 10 to 17 name the step that failed. The parent never reads them, because the
  // waitpid status is discarded.
  auto opened = Engine::open_with_choice(db, fake_embedder());
  if (!opened) _exit(10);
  Engine& engine = *opened->engine;
  if (!engine.enable_telemetry(sink)) _exit(11);
  const std::string source = "r" + std::to_string(round);
  std::vector<PreparedWrite> items;
  for (int i = 0; i < kNodes; ++i) {
    items.push_back(make_node("note", R"({"text":"crash words )" + source + "-" + std::to_string(i) + R"("})",
                              source + "-" + std::to_string(i), source));
  }
  // Each edge is given this round's source id, so that erase_source on this round's source removes
  // it along with the nodes.
  for (int i = 0; i < kEdges; ++i) {
    EdgeWrite e = make_edge(source + "-" + std::to_string(i), source + "-x", "edge words " + std::to_string(i));
    e.source_id = source;
    items.push_back(e);
  }
  // This node sits under source "keep", so erasing "r<round>" leaves it alone. It is the node
  // moved to Deleted and purged below.
  items.push_back(make_node("note", R"({"text":"keep words"})", "keep-" + std::to_string(round), "keep"));
  if (!engine.write(items)) _exit(12);
  // INSERT OR IGNORE keeps this registration harmless in every round after the first, when the row
  // already exists.
  if (!engine.with_writer<void>([](sql::Connection& conn) -> Result<void> {
        if (!conn.execute("INSERT OR IGNORE INTO _korvane_vector_kinds(kind, profile, created_at) "
                          "VALUES('note', 'default', 0)")) {
          return fail(ErrorCode::StorageError);
        }
        return {};
      })) {
    _exit(13);
  }
  engine.projection().notify_new_work();
  (void)engine.drain(20'000);
  HybridSearchRequest request;
  request.query = "crash words";
  request.limit = kMaxSearchLimit;
  // The search writes this round's rows into the telemetry sink. The parent later checks that sink
  // for erased stable ids.
  if (!engine.search_reranked_view_with_limit(request)) _exit(14);
  if (!engine.transition("keep-" + std::to_string(round), LifecycleState::Deleted, std::nullopt)) _exit(15);
  // The 'g' byte marks the moment just before erasure starts. The parent measures its random kill
  // delay from here, not from the fork.
  const char go = 'g';
  if (::write(ready_fd, &go, 1) != 1) _exit(16);
  const auto started = std::chrono::steady_clock::now();
  auto erased = engine.erase_source(source);
  auto purged = engine.purge("keep-" + std::to_string(round));
  // The time covers erase plus purge. It reaches the parent only if the child finishes before the
  // kill.
  const uint32_t micros = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  if (::write(ready_fd, &micros, sizeof micros) != sizeof micros) _exit(17);
  _exit(erased && purged ? 0 : 18);
}

class ErasureCrashTest : public ::testing::Test {
 protected:
  // Each call opens its own connection. A failed or null result returns -1, so the mismatch shows
  // up as a failed expectation instead of a crash.
  int64_t count(const std::string& sql) {
    auto conn = open_managed_connection(db());
    EXPECT_TRUE(conn.has_value());
    auto value = conn->query_int64(sql);
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().message;
    return value && *value ? **value : -1;
  }
  std::string db() const { return dir.file("crash.db"); }
  std::string sink() const { return dir.file("telemetry.jsonl"); }

  // Forks the child, waits until it starts erasing, kills it after `delay`.
  bool run_and_kill(int round, std::chrono::microseconds delay, uint32_t* finished_micros) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      child(db(), sink(), round, fds[1]);
    }
    ::close(fds[1]);
    char go = 0;
    // If the child dies before sending 'g', the read returns 0 and the round reports false.
    const bool started = ::read(fds[0], &go, 1) == 1 && go == 'g';
    if (started) std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    uint32_t micros = 0;
    *finished_micros = ::read(fds[0], &micros, sizeof micros) == sizeof micros ? micros : 0;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return started;
  }

  TempDir dir;
};

TEST_F(ErasureCrashTest, AKilledErasureIsAllOrNothingAndTheNextCompletionFinishesIt) {
  std::mt19937_64 rng(std::random_device{}());
  double typical_micros = 60'000;  // erase + purge, learned from children that finish
  int applied = 0, not_applied = 0;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string source = "r" + std::to_string(round), keep_id = "keep-" + std::to_string(round);
    // In round 0 no database file exists yet, so the count starts at 0 without opening a
    // connection.
    const int64_t kept_before = round == 0 ? 0 : count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'keep'");
    // Delays are spread evenly up to 1.2 times the typical duration, so some kills land after the
    // work is done. With 60,000 µs, for example, the range is 0 to 72,000 µs.
    std::uniform_real_distribution<double> pick(0.0, typical_micros * 1.2);
    uint32_t finished = 0;
    ASSERT_TRUE(run_and_kill(round, std::chrono::microseconds(static_cast<int64_t>(pick(rng))), &finished));
    // Each finished run halves the distance to its own time. For example, 60,000 µs followed by a
    // run of 40,000 µs becomes 50,000 µs.
    if (finished != 0) typical_micros = 0.5 * typical_micros + 0.5 * finished;

    // All or nothing, with the audit record exactly when the rows are gone.
    const int64_t nodes = count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = '" + source + "'");
    const int64_t edges = count("SELECT COUNT(*) FROM canonical_edges WHERE source_id = '" + source + "'");
    const int64_t audits = count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = "
                                 "'excise_source_audit' AND record_key = '" + source + "'");
    const int64_t text_rows = count("SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH '\"" + source +
                                    "\"'");
    // The audit row decides which side of all-or-nothing applies. Text rows are checked only when
    // the erasure was applied.
    if (audits == 1) {
      EXPECT_EQ(nodes, 0);
      EXPECT_EQ(edges, 0);
      EXPECT_EQ(text_rows, 0);
      ++applied;
    } else {
      EXPECT_EQ(audits, 0);
      EXPECT_EQ(nodes, kNodes);
      EXPECT_EQ(edges, kEdges);
      ++not_applied;
    }
    const int64_t keep_rows = count("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = '" + keep_id + "'");
    EXPECT_TRUE(keep_rows == 0 || keep_rows == 1);
    // The "keep" count must equal the earlier count plus this round's row. This shows the purge
    // touched no other keep node, including the "after" nodes from earlier rounds.
    EXPECT_EQ(count("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'keep'"), kept_before + keep_rows);

    // The next completion discharges what the killed run left behind.
    {
      auto opened = Engine::open_with_choice(db(), fake_embedder());
      ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
      Engine& engine = *opened->engine;
      ASSERT_TRUE(engine.enable_telemetry(sink()).has_value());
      // Erasing a source with no rows still runs a completion. That completion must clear the
      // pending redactions checked below.
      auto completed = engine.erase_source("nobody");
      ASSERT_TRUE(completed.has_value()) << completed.error().code_name();
      // This write comes after the completion. Its cursor must not repeat any earlier cursor,
      // which the check below enforces.
      auto receipt = engine.write({make_node("note", R"({"text":"after"})", std::nullopt, "keep")});
      ASSERT_TRUE(receipt.has_value());
      engine.close();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"),
              0);
    auto conn = open_managed_connection(db());
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check")->value_or(""), "ok");
    std::multiset<int64_t> cursors;
    auto stmt = conn->prepare(
        "SELECT write_cursor FROM canonical_nodes UNION ALL SELECT write_cursor FROM canonical_edges UNION ALL "
        "SELECT write_cursor FROM operational_mutations");
    while (*stmt->step()) cursors.insert(stmt->column_int64(0));
    // Every write_cursor across the three tables must appear exactly once.
    for (int64_t c : cursors) ASSERT_EQ(cursors.count(c), 1u) << "cursor " << c << " handed out twice";
    const std::string telemetry = read_file(sink());
    if (audits == 1) {
      EXPECT_EQ(telemetry.find("\"l:" + source + "-"), std::string::npos);
    }
    // A keep_rows value of 0 means the purge was applied, so the keep node's stable id must be
    // absent from the telemetry.
    if (keep_rows == 0) {
      EXPECT_EQ(telemetry.find("\"l:" + keep_id + "\""), std::string::npos);
    }
  }
  // This reports how the kills split between applied and not-applied erasures. Nothing asserts on
  // that split.
  std::printf("crash rounds: %d erasures applied, %d not applied\n", applied, not_applied);
}

}  // namespace
}  // namespace korvane::testing
