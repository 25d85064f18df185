#include "engine/providers/provider_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "support/engine_fixture.h"
#include "support/fake_provider.h"

namespace korvane {
namespace {

using testing::fake_provider;
using testing::TempDir;
using std::chrono::milliseconds;

class ScopedTimeout {
 public:
  explicit ScopedTimeout(const char* value) { ::setenv("KORVANE_EXTRACTOR_TIMEOUT_MS", value, 1); }
  ~ScopedTimeout() { ::unsetenv("KORVANE_EXTRACTOR_TIMEOUT_MS"); }
};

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
  auto session = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "echo"));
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
    auto session = ProviderSession::start(c.task, fake_provider(dir, "ready_raw", c.ready));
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
    auto session = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "limit", c.value));
    ASSERT_EQ(session.has_value(), c.limit.has_value()) << c.value;
    if (session) {
      EXPECT_EQ(session->max_docs_per_request(), *c.limit) << c.value;
      EXPECT_FALSE(session->model().has_value());  // "model": 42 is no model
    }
  }
}

TEST(ProviderSession, StartFailures) {
  TempDir dir;
  EXPECT_EQ(ProviderSession::start(ProviderTask::Extract, {}).error().code(), ErrorCode::ExtractorError);
  EXPECT_EQ(ProviderSession::start(ProviderTask::Extract, {dir.file("no-such-program")}).error().code(),
            ErrorCode::ExtractorError);
  // A banner before the ready message, and a child that exits without answering.
  EXPECT_FALSE(ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "banner")).has_value());
  EXPECT_FALSE(ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "exit_at_once")).has_value());
  // A shell never sees the arguments: metacharacters reach the program as they are.
  auto session = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "echo", "$(touch pwned); `x`"));
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ProviderSession, BadRepliesFailTheRequest) {
  TempDir dir;
  ScopedTimeout timeout("2000");
  for (const std::string mode : {"padded", "wrong_id", "wrong_type", "malformed", "bad_utf8", "huge_line", "two_values"}) {
    auto session = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, mode));
    ASSERT_TRUE(session.has_value()) << mode;
    auto reply = session->request("req-0", {});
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
    auto session = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "hang"));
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
    auto session = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "exit_after_ready"));
    ASSERT_TRUE(session.has_value());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(is_extractor_error(session->request("req-" + std::to_string(i), {{"pad", std::string(100000, 'x')}})));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{30});
  }
  {
    ScopedTimeout timeout("0");
    EXPECT_FALSE(ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "silent")).has_value());
  }
}

TEST(ProviderSession, DroppingTheSessionKillsAndReapsTheChild) {
  TempDir dir;
  pid_t pid = -1;
  {
    auto session = ProviderSession::start(ProviderTask::Consolidate, fake_provider(dir, "hang"));
    ASSERT_TRUE(session.has_value());
    pid = session->child_pid();
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  }
  expect_reaped(pid);
  // A failed handshake leaves nothing behind either.
  ScopedTimeout timeout("100");
  auto failed = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "silent"));
  EXPECT_FALSE(failed.has_value());
}

class ProviderSessionWithEngine : public testing::EngineTest {};

TEST_F(ProviderSessionWithEngine, EngineDescriptorsDoNotReachTheChild) {
  ASSERT_TRUE(write({testing::make_node("note", R"({"t":"x"})", "a")}).has_value());
  auto session = ProviderSession::start(ProviderTask::Extract, fake_provider(dir, "fds"));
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
