// The SQLite tuning switches, each run in a child process with exactly the environment of
// the case: the "perf-experiment: " lines they print, and an open that always succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "support/test_support.h"

// The process environment as POSIX exposes it; run_child copies it as the base of each child's
// environment.
extern char** environ;

namespace korvane {
namespace {

// ---- the child ----------------------------------------------------------------------

// Opens an engine on KORVANE_TEST_PERF_CHILD, writes a node and reports the writer's
// synchronous setting. With KORVANE_TEST_PERF_CONNECTION_FIRST it first opens a plain
// connection and only then turns the switches on, as a program that used SQLite before
// its first engine would.
TEST(PerfExperimentsChild, OpenWriteClose) {
  // Only a child started by run_child has this variable, so in a normal run this test skips and
  // the parent tests drive it.
  const char* db = std::getenv("KORVANE_TEST_PERF_CHILD");
  if (db == nullptr) GTEST_SKIP() << "runs only as a child process";
  std::optional<sql::Connection> earlier;
  // The child opens a plain connection on a sibling file first and only then sets the switches in
  // its own environment. The engine's open therefore finds them with a connection already live,
  // and the runtime-config step must report that it skipped.
  if (std::getenv("KORVANE_TEST_PERF_CONNECTION_FIRST") != nullptr) {
    auto conn = sql::Connection::open(std::string(db) + ".other", 0x6);  // read-write, create
    ASSERT_TRUE(conn.has_value());
    earlier = std::move(*conn);
    ASSERT_TRUE(earlier->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
    setenv("KORVANE_PERF_EXPERIMENTS", "1", 1);
    setenv("KORVANE_PERF_SQLITE_PCACHE2", "1", 1);
  }
  // The open applies whatever switches the environment holds, and every case expects it to
  // succeed.
  auto opened = Engine::open_with_choice(db, NoEmbedderChoice{});
  ASSERT_TRUE(opened.has_value()) << describe_open_error(opened.error());
  NodeWrite node;
  node.kind = "note";
  node.body = R"({"text":"hello"})";
  node.source_id = "test";
  ASSERT_TRUE(opened->engine->write({node}).has_value());
  // A missing row or value becomes -1, so kOpened is printed only when the writer reports
  // synchronous=1 after the write.
  auto synchronous = opened->engine->with_writer<int64_t>([](sql::Connection& w) -> Result<int64_t> {
    auto v = w.query_int64("PRAGMA synchronous");
    return v && *v ? **v : -1;
  });
  ASSERT_TRUE(synchronous.has_value());
  std::fprintf(stderr, "child: writer synchronous=%lld\n", static_cast<long long>(*synchronous));
  // The earlier connection is queried after the engine opened and wrote; its line appears only if
  // it still reads its one row.
  if (earlier) {
    auto n = earlier->query_int64("SELECT count(*) FROM t");
    if (n && *n && **n == 1) std::fprintf(stderr, "child: earlier connection works\n");
  }
  ASSERT_TRUE(opened->engine->close().has_value());
}

// ---- the parent ---------------------------------------------------------------------

using Env = std::vector<std::pair<std::string, std::string>>;

// The child's "perf-experiment: " and "child: " lines; the test fails when the child does.
std::vector<std::string> run_child(const std::string& db, const Env& env) {
  // Inherited KORVANE_PERF_ variables are dropped, so switches set in the shell running the tests
  // cannot reach a case; only the case's own pairs are added below.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("KORVANE_PERF_")) continue;  // the case decides these
    entries.emplace_back(*e);
  }
  entries.push_back("KORVANE_TEST_PERF_CHILD=" + db);
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings held by entries, so entries must stay alive until execle; both
  // live until this function returns.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  // In the child, both stdout and stderr go into the one pipe, so the parent sees every line in
  // the order it was written.
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    alarm(120);  // a child that hangs (SQLite reconfigured under a live connection) fails the case
    // This re-runs the same binary, filtered to the child test. execle returns only on failure,
    // and then the child exits with 127, which the status check reports.
    execle("/proc/self/exe", "perf_experiments_test", "--gtest_filter=PerfExperimentsChild.*", nullptr, envp.data());
    _exit(127);
  }
  // The parent closes its own write end before reading; otherwise read would never see end of
  // file.
  close(fds[1]);
  std::string out;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The whole captured output goes into the failure message, so a failing child shows its own
  // gtest log.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  std::vector<std::string> lines;
  // Lines are split on newlines, and a last line without one still counts. Only the two prefixes
  // are kept, in order, so gtest's own output never reaches the comparison.
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.starts_with("perf-experiment: ") || line.starts_with("child: ")) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Builds the expected runtime-config line. Each argument is the result code of one configuration
// step, read with the legend the line carries: summary(-1, -1, 0) means only the page cache step
// was configured, and it returned SQLITE_OK.
std::string summary(int memstatus, int pagecache, int pcache2) {
  return "perf-experiment: runtime-config rcs shutdown=0 memstatus=" + std::to_string(memstatus) +
         " pagecache=" + std::to_string(pagecache) + " pcache2=" + std::to_string(pcache2) +
         " initialize=0 (0=SQLITE_OK; 21=SQLITE_MISUSE; -1=not configured)";
}

// The spec is quoted exactly as given, so the empty spec shows as ''.
std::string bad_spec(const std::string& spec) {
  return "perf-experiment: bad KORVANE_PERF_SQLITE_PAGECACHE spec '" + spec + "' (expect '<bytes>:<count>')";
}

// The line the child prints after a successful open and write, with the writer at synchronous=1.
const std::string kOpened = "child: writer synchronous=1";

// name only labels the trace; lines is the exact, ordered list of filtered child lines the case
// must produce.
struct Case {
  const char* name;
  Env env;
  std::vector<std::string> lines;
};

// Without the master switch nothing is printed at all. An empty master switch still turns the
// experiments on, and a flag other than exactly "1" is ignored. In every case the open still
// succeeds.
TEST(PerfExperiments, RuntimeSwitchesPrintTheirOutcomeAndNeverFailTheOpen) {
  const std::vector<Case> cases = {
      {"everything without the master switch",
       {{"KORVANE_PERF_SQLITE_PCACHE2", "1"},
        {"KORVANE_PERF_SQLITE_MEMSTATUS_OFF", "1"},
        {"KORVANE_PERF_SQLITE_PAGECACHE", "4096:10"},
        {"KORVANE_PERF_WRITER_PRAGMAS", "cache_size=-100"},
        {"KORVANE_PERF_READER_PRAGMAS", "cache_size=-100"}},
       {kOpened}},
      {"a flag that is not exactly 1",
       {{"KORVANE_PERF_EXPERIMENTS", "1"}, {"KORVANE_PERF_SQLITE_MEMSTATUS_OFF", "true"}},
       {kOpened}},
      {"all three, master switch empty",
       {{"KORVANE_PERF_EXPERIMENTS", ""},
        {"KORVANE_PERF_SQLITE_MEMSTATUS_OFF", "1"},
        {"KORVANE_PERF_SQLITE_PAGECACHE", "+4096:64:more"},
        {"KORVANE_PERF_SQLITE_PCACHE2", "1"}},
       {summary(0, 0, 0), kOpened}},
      {"the engine's page cache alone",
       {{"KORVANE_PERF_EXPERIMENTS", "1"}, {"KORVANE_PERF_SQLITE_PCACHE2", "1"}},
       {summary(-1, -1, 0), kOpened}},
      {"values that are not UTF-8 count as absent; the master switch only needs to be present",
       {{"KORVANE_PERF_EXPERIMENTS", "\xfe"},
        {"KORVANE_PERF_SQLITE_MEMSTATUS_OFF", "1"},
        {"KORVANE_PERF_SQLITE_PCACHE2", "\xff"},
        {"KORVANE_PERF_SQLITE_PAGECACHE", "4096:\xff"},
        {"KORVANE_PERF_READER_PRAGMAS", "cache_size=\xff"}},
       {summary(0, -1, -1), kOpened}},
  };
  // Each case gets its own directory and its own child, so no SQLite configuration carries from
  // one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    EXPECT_EQ(run_child(dir.file("m.db"), c.env), c.lines);
  }
}

TEST(PerfExperiments, AMalformedPageCacheSpecIsReportedAndLeftOut) {
  // Each spec here is refused as a whole: the bad-spec line comes first. The summary then shows -1
  // for all three steps, since the page cache switch was the only one set and it was left out.
  for (const char* spec : {"4096:0", "", "4096", "4096: 8", "-4096:8", "4096:99999999999", "+-1:8", "x:8"}) {
    SCOPED_TRACE(spec);
    testing::TempDir dir;
    EXPECT_EQ(run_child(dir.file("m.db"), {{"KORVANE_PERF_EXPERIMENTS", "1"}, {"KORVANE_PERF_SQLITE_PAGECACHE", spec}}),
              (std::vector<std::string>{bad_spec(spec), summary(-1, -1, -1), kOpened}));
  }
}

TEST(PerfExperiments, PragmaListsApplyInOrderAndReportEachEntry) {
  testing::TempDir dir;
  // Spaces around names, values and entries are trimmed, as "cache_size = -4000" reported as
  // cache_size=-4000 shows. The empty entry between the two commas produces no line.
  auto lines = run_child(dir.file("m.db"),
                         {{"KORVANE_PERF_EXPERIMENTS", "1"},
                          {"KORVANE_PERF_WRITER_PRAGMAS", "synchronous=OFF, cache_size = -4000"},
                          {"KORVANE_PERF_READER_PRAGMAS", "  cache_size = -2000 ,, =5, mmap_size"}});
  std::vector<std::string> expected = {
      "perf-experiment: applied PRAGMA synchronous=OFF on writer (pre-migration)",
      "perf-experiment: applied PRAGMA cache_size=-4000 on writer (pre-migration)",
  };
  // The reader list is reported once per reader connection. The expectation counts eight readers,
  // each giving the same three lines in order.
  for (int reader = 0; reader < 8; ++reader) {
    expected.push_back("perf-experiment: applied PRAGMA cache_size=-2000 on reader");
    expected.push_back("perf-experiment: empty pragma name in entry: =5");
    expected.push_back("perf-experiment: bad pragma entry (expect name=value): mmap_size");
  }
  // The writer's own synchronous=NORMAL comes after the list and wins.
  expected.push_back(kOpened);
  EXPECT_EQ(lines, expected);
}

TEST(PerfExperiments, PragmaNamesMustBePlainIdentifiersAndValuesStayLiterals) {
  testing::TempDir dir;
  auto lines = run_child(
      dir.file("m.db"),
      {{"KORVANE_PERF_EXPERIMENTS", "1"},
       {"KORVANE_PERF_WRITER_PRAGMAS",
        "journal_mode; DROP TABLE canonical_nodes; --=x, main.cache_size=10, =1, nothing, "
        "application_id=1'; DROP TABLE canonical_nodes; --"},
       {"KORVANE_PERF_READER_PRAGMAS", "query_only(1)=0"}});
  // Names containing separators, dots or parentheses are refused before anything runs. A value is
  // kept as text, so the application_id entry with a quote and DROP is reported as applied, and
  // the table survives for the write.
  std::vector<std::string> expected = {
      "perf-experiment: writer PRAGMA journal_mode; DROP TABLE canonical_nodes; --=x failed: pragma name is not a "
      "plain identifier",
      "perf-experiment: writer PRAGMA main.cache_size=10 failed: pragma name is not a plain identifier",
      "perf-experiment: empty pragma name in writer entry: =1",
      "perf-experiment: bad writer pragma entry (expect name=value): nothing",
      "perf-experiment: applied PRAGMA application_id=1'; DROP TABLE canonical_nodes; -- on writer (pre-migration)",
  };
  for (int reader = 0; reader < 8; ++reader) {
    expected.push_back("perf-experiment: PRAGMA query_only(1)=0 failed: pragma name is not a plain identifier");
  }
  expected.push_back(kOpened);  // the node went into canonical_nodes: nothing was dropped
  EXPECT_EQ(lines, expected);
}

// SQLite must not be shut down under a connection that is open: the configuration is left
// as it is, and the earlier connection keeps working.
TEST(PerfExperiments, ARuntimeSwitchWithAConnectionAlreadyOpenChangesNothing) {
  testing::TempDir dir;
  // Only the connection-first variable is passed in; the child sets the switches itself after its
  // plain connection is open.
  auto lines = run_child(dir.file("m.db"), {{"KORVANE_TEST_PERF_CONNECTION_FIRST", "1"}});
  // The skip line counts one open connection, and no summary line follows, so no configuration
  // step ran.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "perf-experiment: runtime-config skipped: 1 SQLite connection(s) of this process already "
                       "open; shutting SQLite down would break them, so the configuration is left as it is",
                       kOpened, "child: earlier connection works"}));
}

}  // namespace
}  // namespace korvane
