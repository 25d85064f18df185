#include "engine/providers/provider_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/engine_fixture.h"
#include "support/fake_provider.h"

namespace korvane {
namespace {

using testing::fake_provider;
using testing::TempDir;
using std::chrono::milliseconds;

// A session given this process's environment as it is now (the tests set the time-out
// in it).
Result<ProviderSession> start_session(ProviderTask task, const std::vector<std::string>& cmd,
                                      const std::atomic<bool>* closing = nullptr) {
  return ProviderSession::start(task, cmd, process::Environment::capture(), closing);
}

class ScopedTimeout {
 public:
  explicit ScopedTimeout(const char* value) { ::setenv("KORVANE_EXTRACTOR_TIMEOUT_MS", value, 1); }
  ~ScopedTimeout() { ::unsetenv("KORVANE_EXTRACTOR_TIMEOUT_MS"); }
};

// Bounds one wait on a child from the test's side, whatever the session's own time-out:
// past `limit`, `closing` is set and the wait ends with ClosingError, not with the error
// the test expects. The child's start is never under it.
class WaitBound {
 public:
  WaitBound(std::atomic<bool>& closing, std::chrono::seconds limit)
      : thread_([this, &closing, limit] {
          std::unique_lock lock(mutex_);
          if (!ended_cv_.wait_for(lock, limit, [this] { return ended_; })) closing.store(true);
        }) {}
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;
  ~WaitBound() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

// An extractor that answers the handshake at once (a shell starts in milliseconds, the
// Python fake can take seconds on a loaded machine), then neither reads nor answers.
std::vector<std::string> ready_then_silent() {
  return {"sh", "-c",
          R"(read hello; echo '{"type":"ready","protocol":"korvane.extract.v1","schema_version":1}'; exec sleep 600)"};
}

bool is_extractor_error(const Result<nlohmann::json>& r) {
  return !r && r.error().code() == ErrorCode::ExtractorError;
}

// The child is gone and reaped: it is not our child any more and has no /proc entry.
void expect_reaped(pid_t pid) {
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProviderReplyTimeout, ParsesDigitsWithOptionalPlusOnly) {
  const milliseconds fallback{300'000};
  struct Case {
    std::optional<std::string_view> value;
    milliseconds expected;
  } cases[] = {
      {std::nullopt, fallback},      {"", fallback},        {"250", milliseconds{250}},
      {"+250", milliseconds{250}},   {" 250", fallback},    {"250ms", fallback},
      {"-5", fallback},              {"+", fallback},       {"0", milliseconds{0}},
      {"18446744073709551616", fallback},  // one past the unsigned 64-bit range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_provider_reply_timeout(c.value), c.expected) << (c.value ? *c.value : "<unset>");
  }
  EXPECT_GT(parse_provider_reply_timeout("18446744073709551615"), milliseconds{1'000'000'000'000});
}

TEST(ProviderSession, HandshakeWritesTheExactHelloAndTakesModelAndLimit) {
  TempDir dir;
  auto session = start_session(ProviderTask::Extract, fake_provider(dir, "echo"));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->model(), std::optional<std::string>("fake-1"));
  EXPECT_EQ(session->max_docs_per_request(), 8u);

  auto reply = session->request("req-0", {{"documents", nlohmann::json::array({1, 2})}, {"protocol", "override"}});
  ASSERT_TRUE(reply.has_value());
  const auto& echo = (*reply)["echo"];
  EXPECT_EQ(echo.dump(), R"({"documents":[1,2],"protocol":"override","request_id":"req-0","type":"extract"})");
  // The session stays usable after a good exchange.
  EXPECT_TRUE(session->request("req-1", {}).has_value());
}

TEST(ProviderSession, ReadyMessageChecks) {
  TempDir dir;
  const std::string proto = R"("protocol":"korvane.extract.v1")";
  struct Case {
    std::string ready;
    ProviderTask task;
    bool accepted;
  } cases[] = {
      {R"({"type":"ready",)" + proto + R"(,"schema_version":1})", ProviderTask::Extract, true},
      {R"({"type":"ready",)" + proto + R"(,"schema_version":1.0})", ProviderTask::Extract, false},
      {R"({"type":"ready",)" + proto + R"(,"schema_version":"1"})", ProviderTask::Extract, false},
      {R"({"type":"ready",)" + proto + R"(,"schema_version":-1})", ProviderTask::Extract, false},
      {R"({"type":"ready",)" + proto + R"(})", ProviderTask::Extract, false},
      {R"({"type":"Ready",)" + proto + R"(,"schema_version":1})", ProviderTask::Extract, false},
      {R"({"type":"ready","protocol":"korvane.extract.v2","schema_version":1})", ProviderTask::Extract, false},
      {R"({"type":"ready",)" + proto + R"(,"schema_version":1,"supported_tasks":[]})", ProviderTask::Extract, false},
      {R"({"type":"ready",)" + proto + R"(,"schema_version":1,"supported_tasks":"extract"})", ProviderTask::Extract, true},
      {R"({"type":"ready",)" + proto + R"(,"schema_version":1,"supported_tasks":["x","extract"]})", ProviderTask::Extract, true},
      {R"({"type":"ready","protocol":"korvane.consolidate.v1","schema_version":1,"supported_tasks":["extract"]})",
       ProviderTask::Consolidate, false},
      {R"([1,2])", ProviderTask::Extract, false},
  };
  for (const auto& c : cases) {
    auto session = start_session(c.task, fake_provider(dir, "ready_raw", c.ready));
    EXPECT_EQ(session.has_value(), c.accepted) << c.ready;
    if (!session) {
      EXPECT_EQ(session.error().code(), ErrorCode::ExtractorError);
    }
  }
}

TEST(ProviderSession, MaxDocsPerRequest) {
  TempDir dir;
  struct Case {
    std::string value;
    std::optional<size_t> limit;  // nothing: the handshake fails
  } cases[] = {{"3", 3}, {"0", std::nullopt}, {"-3", 8}, {"2.5", 8}, {"\"4\"", 8}, {"null", 8}};
  for (const auto& c : cases) {
    auto session = start_session(ProviderTask::Extract, fake_provider(dir, "limit", c.value));
    ASSERT_EQ(session.has_value(), c.limit.has_value()) << c.value;
    if (session) {
      EXPECT_EQ(session->max_docs_per_request(), *c.limit) << c.value;
      EXPECT_FALSE(session->model().has_value());  // "model": 42 is no model
    }
  }
}

TEST(ProviderSession, StartFailures) {
  TempDir dir;
  EXPECT_EQ(start_session(ProviderTask::Extract, {}).error().code(), ErrorCode::ExtractorError);
  EXPECT_EQ(start_session(ProviderTask::Extract, {dir.file("no-such-program")}).error().code(),
            ErrorCode::ExtractorError);
  // A banner before the ready message, and a child that exits without answering.
  EXPECT_FALSE(start_session(ProviderTask::Extract, fake_provider(dir, "banner")).has_value());
  EXPECT_FALSE(start_session(ProviderTask::Extract, fake_provider(dir, "exit_at_once")).has_value());
  // A shell never sees the arguments: metacharacters reach the program as they are.
  auto session = start_session(ProviderTask::Extract, fake_provider(dir, "echo", "$(touch pwned); `x`"));
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ProviderSession, BadRepliesFailTheRequest) {
  TempDir dir;
  // An hour for the session, half of it for the test: reading a reply of 20 MB takes
  // a minute or more on a loaded machine under a thread sanitizer.
  ScopedTimeout timeout("3600000");
  for (const std::string mode : {"padded", "wrong_id", "wrong_type", "malformed", "bad_utf8", "huge_line", "two_values"}) {
    std::atomic<bool> closing{false};
    auto session = start_session(ProviderTask::Extract, fake_provider(dir, mode), &closing);
    ASSERT_TRUE(session.has_value()) << mode;
    // The bad reply fails the request as it arrives; a request that waited for the
    // session's time-out instead would end as ClosingError here.
    Result<nlohmann::json> reply;
    {
      WaitBound bound(closing, std::chrono::seconds{1800});
      reply = session->request("req-0", {});
    }
    if (mode == "padded") {
      EXPECT_TRUE(reply.has_value()) << mode;
    } else {
      EXPECT_TRUE(is_extractor_error(reply)) << mode;
    }
  }
}

TEST(ProviderSession, TimeOutsAndEarlyExits) {
  TempDir dir;
  {
    ScopedTimeout timeout("+3000");
    auto session = start_session(ProviderTask::Extract, ready_then_silent());
    ASSERT_TRUE(session.has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_extractor_error(session->request("req-0", {})));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, milliseconds{2900});
  }
  {
    // The child exits after its ready message: the request fails at once (broken pipe or
    // a closed output), not after the ten-minute limit; SIGPIPE does not end this process.
    ScopedTimeout timeout("600000");
    auto session = start_session(ProviderTask::Extract, fake_provider(dir, "exit_after_ready"));
    ASSERT_TRUE(session.has_value());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(is_extractor_error(session->request("req-" + std::to_string(i), {{"pad", std::string(100000, 'x')}})));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{30});
  }
  {
    ScopedTimeout timeout("0");
    EXPECT_FALSE(start_session(ProviderTask::Extract, fake_provider(dir, "silent")).has_value());
  }
}

TEST(ProviderSession, DroppingTheSessionKillsAndReapsTheChild) {
  TempDir dir;
  pid_t pid = -1;
  {
    auto session = start_session(ProviderTask::Consolidate, fake_provider(dir, "hang"));
    ASSERT_TRUE(session.has_value());
    pid = session->child_pid();
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  }
  expect_reaped(pid);
  // A failed handshake leaves nothing behind either.
  ScopedTimeout timeout("100");
  auto failed = start_session(ProviderTask::Extract, fake_provider(dir, "silent"));
  EXPECT_FALSE(failed.has_value());
}

// Processes whose command line is exactly `argv`, from /proc.
size_t processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& arg : argv) wanted += arg + '\0';
  size_t found = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == wanted) ++found;
  }
  return found;
}

bool gone_within(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processes_running(argv) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds{20});
  }
  return true;
}

TEST(ProviderSession, ChildrenAndTheirGrandchildrenEndWithTheCall) {
  // A name no other process has: sleep takes a fractional count of seconds.
  const std::string seconds = "377." + std::to_string(::getpid());
  const std::vector<std::string> grandchild{"sleep", seconds};
  struct Case {
    std::string name;
    std::string script;   // run by sh -c
    const char* timeout;  // KORVANE_EXTRACTOR_TIMEOUT_MS
  } cases[] = {
      // The child never answers; after the time-out the grandchild goes with it.
      {"silent child with a grandchild", "sleep " + seconds + " & exec sleep " + seconds, "1000"},
      // The child exits at once while its grandchild keeps the output pipe open: the
      // handshake fails at once rather than waiting on a pipe the grandchild holds.
      {"exited child with a grandchild", "sleep " + seconds + " & exit 0", "600000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeout timeout(c.timeout);
    const auto started = std::chrono::steady_clock::now();
    auto session = start_session(ProviderTask::Extract, {"sh", "-c", c.script});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().code(), ErrorCode::ExtractorError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{60});
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds{60}));
  }
}

// Changes this process's environment on its own thread (setenv and unsetenv may move the
// array that getenv walks) until it is destroyed.
class EnvironmentChurn {
 public:
  EnvironmentChurn()
      : thread_([this] {
          for (unsigned i = 0; !stop_.load(); ++i) {
            const std::string name = "KORVANE_CHURN_" + std::to_string(i % 61);
            if (i % 3 == 0) {
              ::unsetenv(name.c_str());
            } else {
              ::setenv(name.c_str(), std::string(i % 199, 'v').c_str(), 1);
            }
          }
        }) {}
  EnvironmentChurn(const EnvironmentChurn&) = delete;
  EnvironmentChurn& operator=(const EnvironmentChurn&) = delete;
  ~EnvironmentChurn() {
    stop_.store(true);
    thread_.join();
    for (int i = 0; i < 61; ++i) ::unsetenv(("KORVANE_CHURN_" + std::to_string(i)).c_str());
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A session reads its time-out, the PATH its program is looked up on and the environment
// its child gets from the copy it is given, never from this process's environment, which
// another thread changes meanwhile. Here the process's own would fail every session: it
// allows no wait at all and its PATH lacks the program.
TEST(ProviderSession, EverySettingComesFromTheGivenEnvironmentWhileAnotherThreadChangesTheProcesss) {
  TempDir dir;
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  testing::write_file(bin + "/korvane-probe",
                      "#!/bin/sh\nread hello\nprintf '{\"type\":\"ready\",\"protocol\":\"korvane.extract.v1\","
                      "\"schema_version\":1,\"model\":\"%s\"}\\n' \"$KORVANE_PROBE\"\nexec sleep 600\n");
  std::filesystem::permissions(bin + "/korvane-probe", std::filesystem::perms::owner_all);
  ScopedTimeout none_at_all("0");
  const process::Environment given = process::Environment::capture()
                                         .with("PATH", bin + ":/usr/bin:/bin")
                                         .with("KORVANE_EXTRACTOR_TIMEOUT_MS", "120000")
                                         .with("KORVANE_PROBE", "from the given copy");
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> answered{0};
  std::vector<std::string> failures(kThreads);
  {
    EnvironmentChurn churn;
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
      starters.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          auto session = ProviderSession::start(ProviderTask::Extract, {"korvane-probe"}, given);
          if (session && session->model() == std::optional<std::string>("from the given copy")) {
            answered.fetch_add(1);
          } else if (failures[t].empty()) {
            failures[t] = session ? "model " + session->model().value_or("<none>") : session.error().text();
          }
        }
      });
    }
    for (std::thread& starter : starters) starter.join();
  }
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

class ProviderSessionWithEngine : public testing::EngineTest {};

// Empty arrays nested `depth` deep.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ProviderSessionWithEngine, ChildLinesNestedTooDeepAreRefusedBeforeAnythingWalksThem) {
  ASSERT_TRUE(write({testing::make_edge("s", "o", std::nullopt, "e1", "likes")}).has_value());
  const std::string deep = nested(70000);
  const std::string edge_with = R"({"type":"result","request_id":"REQUEST_ID","edges":[{"from_entity":"a","to_entity":"b",)";
  struct Case {
    std::string name;
    bool consolidate;
    std::string line;
    ErrorCode expected;
  } cases[] = {
      {"edge t_valid", false, edge_with + R"("t_valid":)" + deep + "}]}", ErrorCode::ExtractorError},
      {"edge t_invalid", false, edge_with + R"("t_invalid":)" + deep + "}]}", ErrorCode::ExtractorError},
      {"substituted t_valid", false,
       edge_with + R"("t_valid":null}],"warnings":[{"kind":"temporal_fallback","substituted_t_valid":)" + deep + "}]}",
       ErrorCode::ExtractorError},
      {"verdict t_invalid", true,
       R"({"type":"result","request_id":"REQUEST_ID","verdicts":[{"edge_ref":"e1","verdict":"invalidate","t_invalid":)" +
           deep + "}]}",
       ErrorCode::ConsolidatorError},
      // Moderate nesting is still read: the value is refused for what it is.
      {"edge t_valid nested 200 deep", false, edge_with + R"("t_valid":)" + nested(200) + "}]}",
       ErrorCode::InvalidArgumentError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("answer.json");
    testing::write_file(path, c.line);
    const auto cmd = fake_provider(dir, "raw_result", path);
    if (c.consolidate) {
      auto receipt = engine->consolidate_with_provider(cmd, {{"s", "likes"}});
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error().code(), c.expected);
    } else {
      auto receipt = engine->ingest_with_extractor(cmd, {{"doc-1", "a knows b"}});
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error().code(), c.expected);
    }
  }
}

TEST_F(ProviderSessionWithEngine, WritesToAChildThatStopsReadingEndAtTheTimeOutOrAtClose) {
  const std::vector<ExtractDocument> documents{{"doc-1", std::string(3 * 1024 * 1024, 'x')}};
  {
    ScopedTimeout timeout("3000");
    const auto started = std::chrono::steady_clock::now();
    auto receipt = engine->ingest_with_extractor(ready_then_silent(), documents);
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().code(), ErrorCode::ExtractorError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{60});
  }
  {
    // With a long time-out, closing the engine ends the call.
    ScopedTimeout timeout("600000");
    auto call = std::async(std::launch::async,
                           [&] { return engine->ingest_with_extractor(fake_provider(dir, "deaf"), documents); });
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds{1500}), std::future_status::timeout);
    const auto closed = std::chrono::steady_clock::now();
    engine->close();
    ASSERT_EQ(call.wait_for(std::chrono::seconds{60}), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds{60});
    auto receipt = call.get();
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().code(), ErrorCode::ClosingError);
  }
}

TEST_F(ProviderSessionWithEngine, EngineDescriptorsDoNotReachTheChild) {
  ASSERT_TRUE(write({testing::make_node("note", R"({"t":"x"})", "a")}).has_value());
  auto session = start_session(ProviderTask::Extract, fake_provider(dir, "fds"));
  ASSERT_TRUE(session.has_value());
  const auto names = nlohmann::json::parse(*session->model());
  ASSERT_TRUE(names.is_array());
  for (const auto& name : names) {
    const auto path = name.get<std::string>();
    EXPECT_EQ(path.find(dir.path().string()), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace korvane
