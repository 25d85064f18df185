// The cross-encoder's file fetch: its own cache root, only 200 accepted, every failure
// retried up to three attempts, no resumption, the token scoped like the embedder's, the
// sentence embedder's wait settings, a CONNECT proxy to a TLS hub, and every wait cut
// short by the caller.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <numeric>
#include <filesystem>
#include <string>
#include <vector>

#include "embedder/model_fetch_fixture.h"
#include "embedder/reranker_files.h"
#include "platform/digest/sha256.h"
#include "platform/fs/deadline_lock.h"
#include "support/connect_proxy.h"
#include "support/local_http_server.h"
#include "support/silent_server.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace korvane {
namespace {

using testing::LocalHttpServer;
using testing::ScriptedReply;

// The order here matches contents_ and the three digest fields in config(): index 0 is the config,
// 1 the tokenizer and 2 the weights, and the retry and resume tests script only index 2.
const std::array<std::string, 3> kFiles = {"config.json", "tokenizer.json", "model.safetensors"};

// Each test gets a fresh temporary cache, a local server that already serves all three files, and
// a recorder in place of real sleeping.
class RerankerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The weights are 100000 bytes, so replies cut after 10 or 5000 bytes leave the body well
    // short of complete.
    contents_ = {R"({"hidden_size": 128})", R"({"model": {}})", std::string(100000, 'r')};
    // Files are served at the path resolve_path builds from the model id, the revision and the
    // file name, which is where the fetch asks for them.
    for (size_t i = 0; i < 3; ++i) server_.serve_file(path_of(i), contents_[i]);
  }

  std::string path_of(size_t i) {
    return testing::resolve_path(reranker_files::kModelId, reranker_files::kRevision, kFiles[i]);
  }

  // The digests are computed from the served contents, so an unscripted fetch passes its checksums
  // and any other body fails them. Plain HTTP works only because allow_insecure_loopback is set.
  // Retry waits go to the recorder and are not slept.
  reranker_files::FetchConfig config() {
    reranker_files::FetchConfig config;
    config.endpoint = server_.base_url();
    config.cache_root = dir_.path();
    config.config_sha256 = digest::sha256_hex(contents_[0]);
    config.tokenizer_sha256 = digest::sha256_hex(contents_[1]);
    config.weights_sha256 = digest::sha256_hex(contents_[2]);
    config.allow_insecure_loopback = true;
    config.sleep = sleeps_.sleeper();
    config.cancelled = [] { return false; };  // the waits that can be cut short, never cut
    return config;
  }

  // This is the cache layout under cache_root: the tests look for finished files, the .partial
  // file and the .lock file here.
  std::filesystem::path model_dir() { return dir_.path() / "korvane" / "reranker" / "0290849b0459"; }

  testing::TempDir dir_;
  LocalHttpServer server_;
  testing::SleepRecorder sleeps_;
  std::array<std::string, 3> contents_;
};

TEST_F(RerankerFilesTest, DownloadsIntoItsOwnCacheAndServesFromItAfterwards) {
  // The first fetch downloads each file once, so it makes three requests. The second fetch must
  // find all three in the cache, which the count of 3 confirms.
  auto files = reranker_files::fetch_files(config());
  ASSERT_TRUE(files) << files.error().describe();
  EXPECT_EQ(files->config_path, model_dir() / "config.json");
  EXPECT_EQ(files->weights_path, model_dir() / "model.safetensors");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(testing::read_file(model_dir() / kFiles[i]), contents_[i]);
  ASSERT_TRUE(reranker_files::fetch_files(config()));
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(RerankerFilesTest, EveryFailureIsRetriedAndOnlyTwoHundredIsAccepted) {
  struct Case {
    std::vector<ScriptedReply> replies;
    bool succeeds;
    std::string error;  // of a failure
    // These are the expected sleeps in milliseconds before the second and third attempts.
    std::vector<long> waits;
  };
  std::vector<Case> cases;
  const std::string url = server_.base_url() + path_of(2);
  // Three 404s use up all three attempts with two waits between them. The error quotes the last
  // status and the full URL of the weights.
  cases.push_back({{ScriptedReply::status_only(404), ScriptedReply::status_only(404), ScriptedReply::status_only(404)},
                   false,
                   "unexpected status 404 for url (" + url + ")",
                   {1000, 2000}});
  // A 206 is refused like any other status but 200, even though it is a success code.
  cases.push_back({{ScriptedReply::status_only(206), ScriptedReply::status_only(206), ScriptedReply::status_only(206)},
                   false,
                   "unexpected status 206 for url (" + url + ")",
                   {1000, 2000}});
  // The 403 and the body cut after 10 bytes each cost one attempt and one wait. The third request,
  // past the scripted replies, gets the full file, so the fetch succeeds after 1000 and 2000 ms.
  cases.push_back({{ScriptedReply::status_only(403), ScriptedReply::file_cut_after(10)}, true, "", {1000, 2000}});
  for (const Case& c : cases) {
    // Each case runs twice. With no cancel hook each wait is one sleep; with a hook, waits are
    // split into short slices.
    for (const bool cancellable : {false, true}) {
      // Clearing the cache makes every run fetch all three files again.
      std::filesystem::remove_all(dir_.path() / "korvane");
      sleeps_.waits_ms.clear();
      server_.script(path_of(2), c.replies);
      reranker_files::FetchConfig fetch = config();
      // A null cancelled means no hook, so waits are not sliced.
      if (!cancellable) fetch.cancelled = nullptr;
      auto files = reranker_files::fetch_files(fetch);
      if (cancellable) {
        // The same waits, slept in slices that each ask the caller.
        long slept = 0;
        // For example, 1000 + 2000 = 3000 ms must be slept in slices of at most 50 ms, which means
        // at least 60 slices, each followed by a question to the caller.
        for (long slice : sleeps_.waits_ms) {
          EXPECT_LE(slice, 50);
          slept += slice;
        }
        EXPECT_EQ(slept, std::accumulate(c.waits.begin(), c.waits.end(), 0L));
      } else {
        EXPECT_EQ(sleeps_.waits_ms, c.waits);
      }
      if (c.succeeds) {
        EXPECT_TRUE(files) << files.error().describe();
        EXPECT_EQ(testing::read_file(model_dir() / kFiles[2]), contents_[2]);
        continue;
      }
      ASSERT_FALSE(files);
      // The failure is the Network variant, and its source carries the message of the last
      // attempt.
      const auto* network = files.error().as<RerankerLoadError::Network>();
      ASSERT_NE(network, nullptr) << files.error().describe();
      EXPECT_EQ(network->source, c.error);
    }
  }
}

TEST_F(RerankerFilesTest, NeverResumesAPartialFile) {
  std::filesystem::create_directories(model_dir());
  // A 5000-byte leftover of 'x' stands where an interrupted download would be. Resuming from it
  // would send a Range header and leave the x bytes at the front of the file.
  testing::write_file((model_dir() / "model.safetensors.partial").string(), std::string(5000, 'x'));
  auto files = reranker_files::fetch_files(config());
  ASSERT_TRUE(files) << files.error().describe();
  for (const auto& request : server_.requests()) EXPECT_FALSE(request.has("range"));
  EXPECT_EQ(testing::read_file(model_dir() / kFiles[2]), contents_[2]);
}

TEST_F(RerankerFilesTest, AWrongBodyIsAChecksumMismatchNamingTheFile) {
  // Serving "{}" for config.json makes its digest differ from the pinned one in config().
  server_.serve_file(path_of(0), "{}");
  auto files = reranker_files::fetch_files(config());
  ASSERT_FALSE(files);
  const auto* mismatch = files.error().as<RerankerLoadError::ChecksumMismatch>();
  ASSERT_NE(mismatch, nullptr) << files.error().describe();
  EXPECT_EQ(mismatch->file, "config.json");
  EXPECT_EQ(mismatch->actual, digest::sha256_hex("{}"));
  EXPECT_EQ(files.error().describe(), "reranker checksum mismatch for config.json from " + server_.base_url() +
                                          path_of(0) + ": expected " + mismatch->expected + ", actual " +
                                          mismatch->actual);
  // Neither the finished name nor the .partial file keeps the bad bytes, so the next fetch starts
  // clean.
  EXPECT_FALSE(std::filesystem::exists(model_dir() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(model_dir() / "config.json.partial"));
}

// The reranker's fetch waits by the sentence embedder's settings: a lock held by another
// process past KORVANE_EMBEDDER_LOCK_TIMEOUT_S, and a hub that never answers within
// KORVANE_EMBEDDER_READ_TIMEOUT_S.
TEST_F(RerankerFilesTest, ItsWaitsFollowTheEmbeddersSettings) {
  // The silent server accepts connections but never answers, so only the read timeout can end an
  // attempt.
  testing::SilentServer silent;
  // The environment is passed explicitly. XDG_CACHE_HOME makes the default cache root the temp
  // dir, so model_dir() is where this config caches.
  const process::Environment environment({"XDG_CACHE_HOME=" + dir_.path().string(),
                                          "KORVANE_EMBEDDER_LOCK_TIMEOUT_S=1", "KORVANE_EMBEDDER_READ_TIMEOUT_S=1",
                                          "KORVANE_EMBEDDER_CONNECT_TIMEOUT_S=7",
                                          "KORVANE_EMBEDDER_MIN_BYTES_PER_S=100"});
  // default_fetch_config reads the timeouts and the minimum rate from this environment.
  auto fetch = reranker_files::default_fetch_config(environment);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->connect_timeout.count(), 7);
  EXPECT_EQ(fetch->min_bytes_per_second, 100u);
  fetch->endpoint = silent.base_url();
  fetch->sleep = sleeps_.sleeper();

  {
    // A lock held by the test stands in for another process. With a 1 s lock timeout, the fetch
    // gives up with LockTimeout, and its message names model_dir()/.lock.
    fs::HeldLock held = testing::hold_cache_lock(model_dir());
    auto files = reranker_files::fetch_files(*fetch);
    ASSERT_FALSE(files);
    const auto* timeout = files.error().as<RerankerLoadError::LockTimeout>();
    ASSERT_NE(timeout, nullptr) << files.error().describe();
    EXPECT_EQ(timeout->secs, 1u);
    EXPECT_EQ(files.error().describe(),
              "timed out acquiring reranker cache lock at \"" + (model_dir() / ".lock").string() +
                  "\" after 1s: another process holds the model cache lock, most likely fetching the same files; let "
                  "it finish, or set KORVANE_EMBEDDER_LOCK_TIMEOUT_S to wait longer");
  }
  // The lock is released when the block ends. The fetch then reaches the silent hub on config.json
  // first: each of three attempts ends after the 1 s read timeout, with the usual 1000 and 2000 ms
  // waits between them.
  auto files = reranker_files::fetch_files(*fetch);
  ASSERT_FALSE(files);
  const auto* network = files.error().as<RerankerLoadError::Network>();
  ASSERT_NE(network, nullptr) << files.error().describe();
  EXPECT_TRUE(network->source.starts_with("no data from url (" + silent.base_url() + path_of(0) + ") for 1 s"))
      << network->source;
  EXPECT_EQ(sleeps_.waits_ms, (std::vector<long>{1000, 2000}));

  // A default-constructed config has a 120 s lock timeout, a 60 s read timeout and a 10 s connect
  // timeout.
  const reranker_files::FetchConfig defaults;
  EXPECT_EQ(defaults.lock_timeout.count(), 120);
  EXPECT_EQ(defaults.read_timeout.count(), 60);
  EXPECT_EQ(defaults.connect_timeout.count(), 10);
}

// Bytes whose end could not be known, cut short: the reranker starts the file over once.
// And a hub that refuses access says so.
TEST_F(RerankerFilesTest, ABodyOfUnknownLengthCutShortStartsOverAndARefusalNamesHfToken) {
  ScriptedReply cut = ScriptedReply::file_cut_after(5000);
  // Without a known length, the cut body cannot be detected as short from its size. The file is
  // fetched again with no recorded wait, so the restart does not count as a backed-off retry.
  cut.unknown_length = true;
  server_.script(path_of(2), {cut});
  auto files = reranker_files::fetch_files(config());
  ASSERT_TRUE(files) << files.error().describe();
  EXPECT_EQ(testing::read_file(model_dir() / kFiles[2]), contents_[2]);
  EXPECT_TRUE(sleeps_.waits_ms.empty());

  std::filesystem::remove_all(dir_.path() / "korvane");
  // The 401 is on config.json. The error is AccessRefused rather than Network, and its message
  // points to HF_TOKEN and the model id.
  server_.script(path_of(0), {ScriptedReply::status_only(401), ScriptedReply::status_only(401),
                              ScriptedReply::status_only(401)});
  auto refused = reranker_files::fetch_files(config());
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().as<RerankerLoadError::AccessRefused>(), nullptr) << refused.error().describe();
  EXPECT_EQ(refused.error().describe(), "reranker download failed: the model hub refused access to " +
                                            server_.base_url() + path_of(0) +
                                            " (HTTP status 401): set HF_TOKEN to an access token that may read "
                                            "cross-encoder/ms-marco-TinyBERT-L2-v2");
}

// Through a CONNECT proxy to a TLS hub whose authority the environment's CA bundle names.
TEST_F(RerankerFilesTest, DownloadsThroughAConnectProxyFromATlsHub) {
  // The name is in the reserved .invalid domain, so it cannot resolve through DNS; the hub is
  // reached only through the proxy's tunnel.
  constexpr const char* kHost = "hub.korvane-test.invalid";
  // The certificates are issued for kHost, and their CA is handed to the fetch through
  // CURL_CA_BUNDLE.
  const testing::TestCertificates pki = testing::make_test_certificates(dir_.path() / "pki", {kHost});
  LocalHttpServer hub(pki);
  for (size_t i = 0; i < 3; ++i) hub.serve_file(path_of(i), contents_[i]);
  testing::ConnectProxy proxy;
  reranker_files::FetchConfig proxied = config();
  proxied.endpoint = hub.url_as(kHost);
  // This environment replaces the fetch's own, and https_proxy sends each request through the
  // CONNECT proxy.
  proxied.environment = process::Environment({"https_proxy=" + proxy.url(), "CURL_CA_BUNDLE=" + pki.ca_cert.string()});
  auto files = reranker_files::fetch_files(proxied);
  ASSERT_TRUE(files) << files.error().describe();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(testing::read_file(model_dir() / kFiles[i]), contents_[i]);
  // One tunnel per file means three tunnels.
  EXPECT_EQ(proxy.tunnels(), 3u);
}

TEST_F(RerankerFilesTest, TheTokenStaysWithTheEndpointAcrossRedirects) {
  LocalHttpServer mirror;
  mirror.serve_file("/w", contents_[2]);
  // The endpoint answers the weights request with a 301 to another host.
  server_.script(path_of(2), {ScriptedReply::redirect_to(mirror.base_url() + "/w", 301)});
  reranker_files::FetchConfig with_token = config();
  with_token.hf_token = "hf_reranker_secret";
  ASSERT_TRUE(reranker_files::fetch_files(with_token));
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.headers.at("authorization"), "Bearer hf_reranker_secret");
  }
  ASSERT_EQ(mirror.requests().size(), 1u);
  // The mirror gets exactly one request, and that request carries no authorization header, while
  // every request to the endpoint carries the bearer token.
  EXPECT_FALSE(mirror.requests()[0].has("authorization"));
}

TEST_F(RerankerFilesTest, EveryWaitEndsWhenTheCallerCancelsAndDecidesNothing) {
  testing::SilentServer silent;
  // The lock is declared outside the loop so the lock case's hold lasts through its fetch. It is
  // reset at the end of each pass.
  fs::HeldLock held;
  struct Case {
    const char* wait;
    int answers_before_cancel;  // how many times `cancelled` answers false first
    std::function<void(reranker_files::FetchConfig&)> arrange;
  };
  const Case cases[] = {
      // An answer that never comes: without the cancel the attempts would wait out their
      // read time-outs and end as a network failure.
      {"for an answer", 3, [&](reranker_files::FetchConfig& c) { c.endpoint = silent.base_url(); }},
      // The sleep before the second attempt.
      {"between attempts", 1,
       [&](reranker_files::FetchConfig&) { server_.script(path_of(0), testing::unavailable_three_times()); }},
      // The cache's lock, held by another holder for longer than the fetch waits.
      {"for the lock", 2,
       [&](reranker_files::FetchConfig&) { held = testing::hold_cache_lock(model_dir()); }},
  };
  // Each case's hook answers false answers_before_cancel times and then true. The fetch must stop
  // at that first true with Interrupted, having asked nothing more and cached no config.json.
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path() / "korvane");
    const size_t requests_before = server_.requests().size();
    reranker_files::FetchConfig cut = config();
    // The 5 s timeouts are short, but an Interrupted result rather than a Network one shows that
    // the cancel, not a timeout, ended the wait.
    cut.read_timeout = std::chrono::seconds(5);
    cut.connect_timeout = std::chrono::seconds(5);
    // The counter is shared through a pointer so every copy of the std::function counts into the
    // one the test reads afterwards.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // fetch_add returns the value before the increment. With a limit of 3 the answers are false,
    // false, false, then true, and asked ends at 4, which is limit + 1.
    cut.cancelled = [asked, limit = c.answers_before_cancel] { return asked->fetch_add(1) >= limit; };
    c.arrange(cut);
    auto files = reranker_files::fetch_files(cut);
    ASSERT_FALSE(files) << c.wait;
    EXPECT_NE(files.error().as<RerankerLoadError::Interrupted>(), nullptr)
        << c.wait << ": " << files.error().describe();
    EXPECT_EQ(asked->load(), c.answers_before_cancel + 1) << c.wait << ": nothing more is asked once cancelled";
    EXPECT_FALSE(std::filesystem::exists(model_dir() / "config.json")) << c.wait;
    // Starting from the count before this case, at most one request may reach server_. The
    // silent-server case sends it none.
    EXPECT_LE(server_.requests().size(), requests_before + 1) << c.wait << ": no attempt after the cancel";
    // Releasing the lock keeps it from blocking the next case and the next pass's remove_all.
    held = fs::HeldLock();
  }
}

TEST_F(RerankerFilesTest, AFailedFetchSaysWhereTheFilesAreLookedFor) {
  server_.script(path_of(0), {ScriptedReply::status_only(404), ScriptedReply::status_only(404),
                              ScriptedReply::status_only(404)});
  auto files = reranker_files::fetch_files(config());
  ASSERT_FALSE(files);
  const auto* network = files.error().as<RerankerLoadError::Network>();
  ASSERT_NE(network, nullptr) << files.error().describe();
  const std::string url = server_.base_url() + path_of(0);
  EXPECT_EQ(network->source, "unexpected status 404 for url (" + url + ")");
  // For a Network failure, describe() adds offline help: the cache directory, the three file
  // names, the model id and revision, and the variable that moves the cache root.
  EXPECT_EQ(files.error().describe(),
            "reranker download failed: unexpected status 404 for url (" + url +
                "). The model files could not be fetched from " +
                server_.base_url() + "; they are looked for in \"" + model_dir().string() +
                "\": for offline use, place config.json, tokenizer.json and model.safetensors of "
                "cross-encoder/ms-marco-TinyBERT-L2-v2 at revision 81d1926f67cb8eee2c2be17ca9f793c7c3bd20cc there "
                "(they are checked against pinned SHA-256 digests; KORVANE_RERANKER_CACHE moves the cache root)");
}

// cache_root_from_env reads only the Environment it is given.
TEST(RerankerCacheRootTest, TheVariableIsUsedVerbatimElseThePlatformCache) {
  const process::Environment base({"XDG_CACHE_HOME=/var/cache/u", "HOME=/home/u"});
  const auto root = [&](std::optional<std::string_view> value) {
    // A value of std::nullopt leaves the variable unset; a string sets it.
    return reranker_files::cache_root_from_env(base.with(reranker_files::kCacheVariable, value)).value();
  };
  EXPECT_EQ(root("/tmp/korvane-rr"), std::filesystem::path("/tmp/korvane-rr"));
  // An empty value is kept as an empty path and does not fall back to XDG_CACHE_HOME.
  EXPECT_EQ(root(""), std::filesystem::path(""));
  EXPECT_EQ(root(std::nullopt), std::filesystem::path("/var/cache/u"));
  // The process's own environment is not read.
  testing::ScopedEnv process_root(reranker_files::kCacheVariable, std::string("/from/the/process"));
  EXPECT_EQ(root(std::nullopt), std::filesystem::path("/var/cache/u"));
}

}  // namespace
}  // namespace korvane
