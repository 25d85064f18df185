// The sentence embedder's file fetcher against a local HTTP server: cache hits, hub
// snapshot reuse, downloads with resumption and restarts, retries and give-up, slow hubs,
// checksum failures, redirects and the access token, a CONNECT proxy to a TLS hub, the
// cache lock across processes, the environment, and what the errors say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "embedder/hub_snapshot.h"
#include "embedder/loader.h"
#include "embedder/model_download.h"
#include "platform/digest/sha256.h"
#include "platform/fs/deadline_lock.h"
#include "platform/time/deadline.h"
#include "embedder/model_fetch_fixture.h"
#include "support/connect_proxy.h"
#include "support/local_http_server.h"
#include "support/silent_server.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace korvane {
namespace {

using loader::LoaderConfig;
using testing::LocalHttpServer;
using testing::ScriptedReply;

// These two names become the server paths. For example, `path_of("config.json")` is
// "/test-org/tiny-model/resolve/0123abcd/config.json".
constexpr const char* kModel = "test-org/tiny-model";
constexpr const char* kRevision = "0123abcd";
// Index i means the same file everywhere in these tests: `contents_[i]`, the digests, `cached(i)`,
// `partial(i)`. Events also arrive in this order, since the load fetches config, tokenizer and
// weights in turn.
const std::array<std::string, 3> kFiles = {"config.json", "tokenizer.json", "model.safetensors"};

std::string path_of(const std::string& file) { return testing::resolve_path(kModel, kRevision, file); }

// Three small model files with their digests, served by a local server, and a loader
// configuration pointing at it with an empty hub home.
class LoaderTest : public ::testing::Test {
 protected:
  // Three bodies: an 18-byte config, a 32-byte tokenizer and 300000 bytes of weights, large enough
  // that resumption offsets fall well inside the file.
  void SetUp() override {
    contents_ = {R"({"hidden_size": 8})", R"({"model": {"type": "WordPiece"}})", std::string(300000, 'w')};
    for (size_t i = 0; i < 3; ++i) {
      // Every 997th byte becomes a letter that depends on the file and the offset. A resume from a
      // wrong offset therefore changes the digest instead of going unnoticed. For the weights, j =
      // 0 gives 'c' and j = 997 gives 'a' + 999 % 26 = 'l'.
      for (size_t j = 0; j < contents_[i].size(); j += 997) contents_[i][j] = static_cast<char>('a' + (i + j) % 26);
      // By default each file is served whole. A later `script` call puts its replies in front of
      // this, and once they are used up the file is served again.
      server_.serve_file(path_of(kFiles[i]), contents_[i]);
    }
  }

  // A fresh configuration on each call, so a test can change its copy freely. The pinned digests
  // are those of `contents_`, so any other body fails verification.
  LoaderConfig config() {
    LoaderConfig config;
    config.endpoint = server_.base_url();
    config.cache_root = dir_.path() / "cache";
    config.model_id = kModel;
    config.revision = kRevision;
    config.config_sha256 = digest::sha256_hex(contents_[0]);
    config.tokenizer_sha256 = digest::sha256_hex(contents_[1]);
    config.weights_sha256 = digest::sha256_hex(contents_[2]);
    // This directory is never created, so no hub snapshot is found. Every file then comes from the
    // server or from the cache under `cache_root`.
    config.hf_home = dir_.path() / "empty-hub-home";
    config.lock_timeout = std::chrono::seconds(60);  // a racing download holds it; wide for loaded machines
    config.allow_insecure_loopback = true;
    // Retries record their waits instead of sleeping, so retry tests finish at once and can
    // compare the waits as numbers.
    config.sleep = sleeps_.sleeper();
    return config;
  }

  // Derived from a fresh `config()`, so it matches the directory the load under test writes to.
  std::filesystem::path model_dir() { return loader::model_dir(config()); }
  std::filesystem::path cached(size_t i) { return model_dir() / kFiles[i]; }
  // A download in progress lives beside its final name with ".partial" appended; these tests
  // create, inspect and expect it gone there.
  std::filesystem::path partial(size_t i) { return model_dir() / (kFiles[i] + ".partial"); }

  // Creates the model directory first, since a test that has not loaded yet has none.
  void write_partial(size_t i, const std::string& bytes) {
    std::filesystem::create_directories(model_dir());
    testing::write_file(partial(i).string(), bytes);
  }

  // Uses EXPECT rather than ASSERT because a fatal assertion cannot return a value. `events.at`
  // throws if there are too few events.
  const DefaultEmbedderDownload& download_event(const loader::LoadedWeights& loaded, size_t i) {
    const auto* event = std::get_if<DefaultEmbedderDownload>(&loaded.events.at(i));
    EXPECT_NE(event, nullptr) << "event " << i << " is not a download";
    // A wrong event kind yields this default-constructed event, so the caller's field checks fail
    // instead of dereferencing null.
    static const DefaultEmbedderDownload none;
    return event != nullptr ? *event : none;
  }

  testing::TempDir dir_;
  LocalHttpServer server_;
  testing::SleepRecorder sleeps_;
  std::array<std::string, 3> contents_;
};

// The first load fetches and verifies all three files. The second must answer from the cache
// alone.
TEST_F(LoaderTest, DownloadsVerifiesAndThenServesFromTheCacheWithoutTheNetwork) {
  auto loaded = loader::load_with_config_internal(config());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config_path, cached(0));
  EXPECT_EQ(loaded->tokenizer_path, cached(1));
  EXPECT_EQ(loaded->weights_path, cached(2));
  ASSERT_EQ(loaded->events.size(), 3u);
  uint64_t total = 0;
  for (size_t i = 0; i < 3; ++i) {
    const DefaultEmbedderDownload& event = download_event(*loaded, i);
    EXPECT_EQ(event.file, kFiles[i]);
    EXPECT_EQ(event.url, server_.base_url() + path_of(kFiles[i]));
    // `bytes` counts what this load received; with no partial file that is the whole file.
    EXPECT_EQ(event.bytes, contents_[i].size());
    EXPECT_EQ(event.sha256, digest::sha256_hex(contents_[i]));
    EXPECT_EQ(event.cache_path, cached(i).string());
    EXPECT_EQ(testing::read_file(cached(i)), contents_[i]);
    // Once a file is verified and placed, its partial file is gone.
    EXPECT_FALSE(std::filesystem::exists(partial(i)));
    total += contents_[i].size();
  }
  // The total is the sum of the events' bytes: 18 + 32 + 300000 = 300050.
  EXPECT_EQ(loaded->downloaded_bytes, total);
  // The lock file stays after the load; it is not deleted on release.
  EXPECT_TRUE(std::filesystem::exists(model_dir() / ".lock"));

  auto again = loader::load_with_config_internal(config());
  ASSERT_TRUE(again) << again.error().message();
  // Still the three requests of the first load: the second load sent none.
  EXPECT_EQ(server_.requests().size(), 3u) << "a cache hit must not touch the network";
  EXPECT_EQ(again->downloaded_bytes, 0u);
  for (size_t i = 0; i < 3; ++i) {
    const auto* hit = std::get_if<DefaultEmbedderCacheHit>(&again->events.at(i));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->file, kFiles[i]);
    EXPECT_EQ(hit->cache_path, cached(i).string());
  }
}

// Cache hits are verified again on each load, so a cached file with one bad byte is fetched anew
// while the intact files stay hits.
TEST_F(LoaderTest, ACachedFileWithOneByteChangedIsFetchedAgainAndReplaced) {
  ASSERT_TRUE(loader::load_with_config_internal(config()));
  std::string damaged = contents_[1];
  // XOR with 1 flips the lowest bit of byte 5, the smallest change that still alters the digest.
  damaged[5] ^= 1;
  testing::write_file(cached(1).string(), damaged);
  auto loaded = loader::load_with_config_internal(config());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(std::holds_alternative<DefaultEmbedderCacheHit>(loaded->events[0]));
  EXPECT_EQ(download_event(*loaded, 1).bytes, contents_[1].size());
  EXPECT_EQ(testing::read_file(cached(1)), contents_[1]);
  // Two requests for the tokenizer: the first load's and the re-fetch.
  EXPECT_EQ(server_.count(path_of(kFiles[1])), 2u);
}

// The real sentence model, served as the hub would serve it.
TEST(LoaderRealModelTest, FetchesTheRealMiniLmFilesAndVerifiesThemByteForByte) {
  std::filesystem::path model = testing::shared_data_dir() / "models" / "all-MiniLM-L6-v2";
  if (testing::shared_data_dir().empty() || !std::filesystem::exists(model / "model.safetensors")) {
    GTEST_SKIP() << "shared model files not available";
  }
  testing::TempDir dir;
  LocalHttpServer server;
  LoaderConfig config;
  config.endpoint = server.base_url();
  config.cache_root = dir.path();
  config.model_id = "sentence-transformers/all-MiniLM-L6-v2";
  config.revision = "main";
  config.hf_home = dir.path() / "no-hub";
  config.allow_insecure_loopback = true;
  // Pointers pair each digest field with `kFiles` in the same order, so one loop both hashes and
  // serves each file.
  std::string* digests[] = {&config.config_sha256, &config.tokenizer_sha256, &config.weights_sha256};
  for (size_t i = 0; i < 3; ++i) {
    std::string bytes = testing::read_file(model / kFiles[i]);
    *digests[i] = digest::sha256_hex(bytes);
    server.serve_file(testing::resolve_path(config.model_id, config.revision, kFiles[i]), std::move(bytes));
  }
  // The weights arrive in two pieces: the first connection breaks off after 8 MiB.
  server.script(testing::resolve_path(config.model_id, config.revision, "model.safetensors"),
                {ScriptedReply::file_cut_after(8u << 20)});
  // The cut connection causes one retry, and the default sleep would really wait. A no-op keeps
  // the test quick.
  config.sleep = [](std::chrono::milliseconds) {};
  const std::filesystem::path weights_path = loader::model_dir(config) / "model.safetensors";

  auto loaded = loader::load_with_config_internal(config);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Re-hashes the placed file from disk rather than trusting the load's own check.
  EXPECT_EQ(loader::sha256_file(loaded->weights_path).value(), config.weights_sha256);
  EXPECT_EQ(loaded->weights_path, weights_path);
  EXPECT_EQ(std::filesystem::file_size(weights_path), std::filesystem::file_size(model / "model.safetensors"));
  const auto& weights = std::get<DefaultEmbedderDownload>(loaded->events[2]);
  // Only the second connection counts: the file size minus the 8 MiB (8 << 20 = 8388608 bytes)
  // kept from the first.
  EXPECT_EQ(weights.bytes, std::filesystem::file_size(weights_path) - (8u << 20));
  auto requests = server.requests();
  // Four requests: config, tokenizer, the cut weights, and the resumed weights.
  ASSERT_EQ(requests.size(), 4u);
  // The resumption asks from byte 8388608, exactly the bytes the first connection delivered.
  EXPECT_EQ(requests[3].headers["range"], "bytes=8388608-");
}

// Every wait of the fetch (for an answer, between attempts, for the cache's lock) ends
// once the caller cancels (an open that Ctrl-C interrupts): the load fails with
// Interrupted at once, places nothing, leaves no partial file of a download that received
// nothing, and lets the lock go.
TEST_F(LoaderTest, EveryWaitEndsWhenTheCallerCancelsAndPlacesNothing) {
  testing::SilentServer silent;
  fs::HeldLock held;
  struct Case {
    const char* wait;
    int answers_before_cancel;  // how many times `cancelled` answers false first
    std::function<void(LoaderConfig&)> arrange;
  };
  const Case cases[] = {
      // Without the cancel each attempt would wait out its read time-out.
      {"for an answer", 3, [&](LoaderConfig& c) { c.endpoint = silent.base_url(); }},
      {"between attempts", 1,
       [&](LoaderConfig&) { server_.script(path_of(kFiles[0]), testing::unavailable_three_times()); }},
      {"for the lock", 2,
       [&](LoaderConfig&) { held = testing::hold_cache_lock(model_dir()); }},
  };
  // Each case starts without a model directory, so no lock, partial file or placed file carries
  // over from the case before.
  for (const Case& c : cases) {
    std::filesystem::remove_all(model_dir());
    LoaderConfig cut = config();
    cut.read_timeout = std::chrono::seconds(30);
    // The real sleep, so that without cancellation the "between attempts" case would actually
    // wait.
    cut.sleep = &loader::sleep_for;
    // Held by `shared_ptr` so the copy of the lambda inside `cut` keeps the counter alive while
    // the test still reads it.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // `fetch_add` returns the old value. With limit 1, the first call sees 0 and answers false;
    // the second sees 1 and answers true.
    cut.cancelled = [asked, limit = c.answers_before_cancel] { return asked->fetch_add(1) >= limit; };
    c.arrange(cut);
    const auto began = std::chrono::steady_clock::now();
    auto loaded = loader::load_with_config_internal(cut);
    ASSERT_FALSE(loaded) << c.wait;
    EXPECT_NE(loaded.error().as<EmbedderLoadError::Interrupted>(), nullptr) << c.wait << ": " << loaded.error().message();
    // Exactly limit + 1 calls: the true answer must be the last one the load asks for.
    EXPECT_EQ(asked->load(), c.answers_before_cancel + 1) << c.wait << ": nothing more is asked once cancelled";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds{20}) << c.wait;
    held = fs::HeldLock();
    // Iterating requires the model directory to exist: the load must have created it and its lock
    // file even though it was cancelled.
    for (const auto& entry : std::filesystem::directory_iterator(model_dir())) {
      EXPECT_EQ(entry.path().filename(), ".lock") << c.wait << ": nothing but the lock file is left";
    }
    // A 1 ms deadline succeeds only if no one still holds the lock.
    EXPECT_TRUE(fs::lock_with_deadline(model_dir() / ".lock", std::chrono::steady_clock::now(),
                                       std::chrono::milliseconds(1)))
        << c.wait << ": the lock is free";
  }
}

// First a server honouring Range (206), then one that ignores it and sends the whole file (200).
TEST_F(LoaderTest, ResumesAPartialFileWithRangeAndRestartsWhenTheServerSendsItAll) {
  // 206: the partial file keeps its bytes and only the rest is written.
  write_partial(2, contents_[2].substr(0, 1000));
  auto resumed = loader::load_with_config_internal(config());
  ASSERT_TRUE(resumed) << resumed.error().message();
  // Only the rest arrives: 300000 − 1000 = 299000 bytes.
  EXPECT_EQ(download_event(*resumed, 2).bytes, contents_[2].size() - 1000);
  EXPECT_EQ(testing::read_file(cached(2)), contents_[2]);
  // The last request is for the weights and asks from byte 1000, the length of the partial file.
  EXPECT_EQ(server_.requests().back().headers["range"], "bytes=1000-");
  EXPECT_FALSE(server_.requests().front().has("range")) << "no partial file, no Range";

  // 200 to a ranged request: the stale partial bytes are discarded.
  std::filesystem::remove(cached(2));
  // A partial file of stale bytes, answered with a plain 200 carrying the whole body. Counting the
  // full 300000 bytes shows that the stale 1000 were discarded, not kept in front.
  write_partial(2, std::string(1000, 'x'));
  server_.script(path_of(kFiles[2]), {ScriptedReply::body_of(contents_[2])});
  auto restarted = loader::load_with_config_internal(config());
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(download_event(*restarted, 2).bytes, contents_[2].size());
  EXPECT_EQ(testing::read_file(cached(2)), contents_[2]);
}

// A partial file already holding every byte: the ranged request starts past the end, and the load
// verifies and places what it has.
TEST_F(LoaderTest, ACompletePartialAnsweredWith416IsVerifiedAndPlaced) {
  write_partial(2, contents_[2]);
  auto loaded = loader::load_with_config_internal(config());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Zero bytes received, since the partial file was already complete.
  EXPECT_EQ(download_event(*loaded, 2).bytes, 0u);
  EXPECT_EQ(testing::read_file(cached(2)), contents_[2]);
  // One request for the weights, and no retry sleep, so the answer counts as success rather than a
  // failure.
  EXPECT_EQ(server_.count(path_of(kFiles[2])), 1u);
  EXPECT_TRUE(sleeps_.waits_ms.empty());
}

// A resumption that cannot complete the file: the load starts that file over from byte 0
// (or first resumes a body whose end it could not know) and succeeds against a healthy
// hub, without a retry's sleep.
TEST_F(LoaderTest, AResumeThatCannotCompleteStartsTheFileOverWithinTheSameLoad) {
  // Every case ends with the correct weights, placed within one load and without any retry wait.
  const std::string& weights = contents_[2];
  std::string flipped = weights;
  // Differs from the weights only at byte 100. A partial file built from it fails the digest
  // although its length looks right.
  flipped[100] ^= 1;
  // A 206 whose Content-Range covers the whole file, bytes 0–299999 of 300000. It is the answer to
  // a request for bytes 1000 onward, so it starts where the client did not ask.
  ScriptedReply whole_as_206{ScriptedReply::Kind::Status, 206, weights};
  whole_as_206.headers = "Content-Range: bytes 0-" + std::to_string(weights.size() - 1) + "/" +
                         std::to_string(weights.size()) + "\r\n";
  // Cut after 70000 bytes with no declared length. The clean close looks like the end, so the
  // digest check must catch it. The expected ranges show the load then resumes at 70000.
  ScriptedReply cut_without_length = ScriptedReply::file_cut_after(70000);
  cut_without_length.unknown_length = true;
  struct Case {
    const char* name;
    std::optional<std::string> partial;
    std::vector<ScriptedReply> replies;
    std::vector<std::string> ranges;  // of the requests for the weights, "" for none
  };
  const Case cases[] = {
      {"a partial file longer than the file (416)", flipped + "tail", {}, {"bytes=300004-", ""}},
      {"a partial file of another file's bytes", std::string(1000, 'x'), {}, {"bytes=1000-", ""}},
      {"a 206 that starts at another byte", weights.substr(0, 1000), {whole_as_206}, {"bytes=1000-", ""}},
      {"a body without a length cut short by a clean close", std::nullopt, {cut_without_length},
       {"", "bytes=70000-"}},
  };
  // In the first case the 300004-byte partial asks from 300004, gets 416, fails the digest and
  // starts over with no Range. That gives the expected {"bytes=300004-", ""}.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full load first places all three files, then only the weights are removed. The load under
    // test thus finds the small files as cache hits and sends only weight requests.
    std::filesystem::remove_all(dir_.path() / "cache");
    ASSERT_TRUE(loader::load_with_config_internal(config())) << "the two small files";
    std::filesystem::remove(cached(2));
    if (c.partial) write_partial(2, *c.partial);
    // Requests before this point belong to the setup load; only later ones are compared.
    const size_t before = server_.requests().size();
    // An empty reply list leaves the file served normally, which is what the first two cases need.
    server_.script(path_of(kFiles[2]), c.replies);
    auto loaded = loader::load_with_config_internal(config());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(testing::read_file(cached(2)), weights);
    EXPECT_FALSE(std::filesystem::exists(partial(2)));
    // `sleeps_` is not cleared between cases, so this checks that no case up to this one ever
    // slept.
    EXPECT_TRUE(sleeps_.waits_ms.empty()) << "no failed attempt";
    const auto requests = server_.requests();
    std::vector<std::string> ranges;
    for (size_t i = before; i < requests.size(); ++i) {
      // A request without Range is recorded as "", matching the table's notation.
      ranges.push_back(requests[i].has("range") ? requests[i].headers.at("range") : "");
    }
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(LoaderTest, ABodyBrokenOffMidwayIsResumedByTheNextAttempt) {
  server_.script(path_of(kFiles[2]), {ScriptedReply::file_cut_after(70000)});
  auto loaded = loader::load_with_config_internal(config());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(sleeps_.waits_ms, std::vector<long>{1000});
  EXPECT_EQ(download_event(*loaded, 2).bytes, contents_[2].size() - 70000) << "bytes of the final attempt only";
  EXPECT_EQ(testing::read_file(cached(2)), contents_[2]);
  EXPECT_EQ(server_.requests().back().headers["range"], "bytes=70000-");
}

// Transient answers are retried with waits doubling from 1000 ms, at most three attempts in all.
// Any other status ends the load at once.
TEST_F(LoaderTest, RetriesOnlyTransientAnswersAndGivesUpWithTheAttemptCount) {
  struct Case {
    std::vector<int> statuses;  // answers before the file itself
    bool succeeds;
    uint32_t attempts;  // of a failure
    std::vector<long> waits;
  };
  // 408, 429, 5xx and 599 are retried. 404 and 304 fail after one attempt. {500, 410} retries the
  // 500 once and then stops at the 410, giving two attempts and one wait.
  const Case cases[] = {
      {{408}, true, 0, {1000}},
      {{429, 500}, true, 0, {1000, 2000}},
      {{599}, true, 0, {1000}},
      {{503, 503, 503}, false, 3, {1000, 2000}},
      {{404}, false, 1, {}},
      {{500, 410}, false, 2, {1000}},
      {{304}, false, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    std::filesystem::remove_all(dir_.path() / "cache");
    sleeps_.waits_ms.clear();
    std::vector<ScriptedReply> replies;
    // Each status becomes one scripted answer in front of the file, so the success cases get the
    // file after their last scripted answer.
    for (int status : c.statuses) replies.push_back(ScriptedReply::status_only(status));
    server_.script(path_of(kFiles[0]), replies);
    auto loaded = loader::load_with_config_internal(config());
    EXPECT_EQ(sleeps_.waits_ms, c.waits);
    if (c.succeeds) {
      EXPECT_TRUE(loaded) << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded);
    const auto* network = loaded.error().as<EmbedderLoadError::NetworkUnavailable>();
    ASSERT_NE(network, nullptr) << loaded.error().message();
    EXPECT_EQ(network->attempts, c.attempts);
    // One attempt is written "1 attempt", any other count "attempts".
    EXPECT_TRUE(loaded.error().message().starts_with("network unavailable after " + std::to_string(c.attempts) +
                                                     (c.attempts == 1 ? " attempt: " : " attempts: ")))
        << loaded.error().message();
    // The error's source names the last status received, e.g. "410" for {500, 410}.
    EXPECT_NE(network->source.find(std::to_string(c.statuses.back())), std::string::npos) << network->source;
  }
}

// Three 502 answers exhaust the attempts. The partial file must keep its 5000 bytes and the config
// placed earlier must stay.
TEST_F(LoaderTest, ANetworkFailureKeepsThePartialFileForTheNextLoad) {
  write_partial(2, contents_[2].substr(0, 5000));
  server_.script(path_of(kFiles[2]), {ScriptedReply::status_only(502), ScriptedReply::status_only(502),
                                      ScriptedReply::status_only(502)});
  auto failed = loader::load_with_config_internal(config());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().as<EmbedderLoadError::NetworkUnavailable>(), nullptr);
  EXPECT_EQ(std::filesystem::file_size(partial(2)), 5000u);
  EXPECT_TRUE(std::filesystem::exists(cached(0))) << "files placed before the failure stay";
}

TEST_F(LoaderTest, ABodyThatStallsPastTheReadTimeoutIsAbandonedAndRetried) {
  // The body stalls for 2500 ms against a 1 s read time-out. That attempt is abandoned and the
  // second gets the file after one 1000 ms wait.
  server_.script(path_of(kFiles[0]), {ScriptedReply::file_stalled(std::chrono::milliseconds(2500))});
  LoaderConfig impatient = config();
  impatient.read_timeout = std::chrono::seconds(1);
  auto loaded = loader::load_with_config_internal(impatient);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(sleeps_.waits_ms, std::vector<long>{1000});
  // Two requests: the stalled one and the retry.
  EXPECT_EQ(server_.count(path_of(kFiles[0])), 2u);
}

// A hub that answers but only trickles, steadily or in bursts with pauses shorter than
// the window: each attempt ends once a window brings less than the floor rate, the load
// gives up after three, and the next load resumes from what came.
TEST_F(LoaderTest, ASlowHubStallsEveryAttemptAndTheNextLoadResumesWhatCame) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  // 2 bytes every 100 ms is 20 B/s. 400 bytes every 900 ms is about 444 B/s, with each pause
  // shorter than the 1 s window, so only the rate floor can end it.
  const Case cases[] = {
      {"2 bytes every 100 ms", ScriptedReply::file_trickled(2, std::chrono::milliseconds(100))},
      {"400 bytes every 900 ms", ScriptedReply::file_trickled(400, std::chrono::milliseconds(900))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "cache");
    sleeps_.waits_ms.clear();
    // One trickling reply per attempt, so all three attempts stall.
    server_.script(path_of(kFiles[2]), {c.reply, c.reply, c.reply});
    LoaderConfig slow = config();
    slow.read_timeout = std::chrono::seconds(1);
    // A floor of 1000 bytes/s, above both trickle rates.
    slow.min_bytes_per_second = 1000;
    auto loaded = loader::load_with_config_internal(slow);
    ASSERT_FALSE(loaded);
    const auto* network = loaded.error().as<EmbedderLoadError::NetworkUnavailable>();
    ASSERT_NE(network, nullptr) << loaded.error().message();
    EXPECT_EQ(network->attempts, 3u);
    EXPECT_EQ(sleeps_.waits_ms, (std::vector<long>{1000, 2000}));
    EXPECT_NE(network->source.find("stalled: "), std::string::npos) << network->source;
    EXPECT_NE(network->source.find("below the floor of 1000 bytes/s (on a slow link, KORVANE_EMBEDDER_MIN_BYTES_PER_S "
                                   "lowers the floor rate and KORVANE_EMBEDDER_READ_TIMEOUT_S lengthens its window)"),
              std::string::npos)
        << network->source;
    // What arrived before the stall stays in the partial file, and it is a true prefix of the
    // weights.
    const uint64_t kept = std::filesystem::file_size(partial(2));
    EXPECT_GT(kept, 0u) << "what came is kept";
    EXPECT_EQ(testing::read_file(partial(2)), contents_[2].substr(0, kept));

    // The default configuration with the scripted replies used up: the file is served normally and
    // the load resumes from what was kept.
    auto resumed = loader::load_with_config_internal(config());
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(server_.requests().back().headers["range"], "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(testing::read_file(cached(2)), contents_[2]);
  }
}

// The hub behind a company's proxy: an https endpoint reached through the CONNECT proxy
// that https_proxy names, its certificate from an authority that only the CA bundle of
// the environment trusts.
TEST_F(LoaderTest, DownloadsThroughAConnectProxyFromATlsHubWithTheCaOfTheEnvironment) {
  // A name under `.invalid` that ordinary name resolution cannot answer, so the hub is reached
  // only through the tunnel to it.
  constexpr const char* kHost = "hub.korvane-test.invalid";
  const testing::TestCertificates pki = testing::make_test_certificates(dir_.path() / "pki", {kHost});
  LocalHttpServer hub(pki);
  for (size_t i = 0; i < 3; ++i) hub.serve_file(path_of(kFiles[i]), contents_[i]);
  testing::ConnectProxy proxy;
  LoaderConfig proxied = config();
  proxied.endpoint = hub.url_as(kHost);
  proxied.hf_token = "hf_secret_token";
  // An explicit environment for the load, so the process's own proxy and CA variables neither leak
  // in nor get changed.
  proxied.environment = process::Environment({"HTTPS_PROXY=" + proxy.url(), "REQUESTS_CA_BUNDLE=" + pki.ca_cert.string()});

  auto loaded = loader::load_with_config_internal(proxied);
  ASSERT_TRUE(loaded) << loaded.error().message();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(testing::read_file(cached(i)), contents_[i]);
  // One tunnel per file.
  EXPECT_EQ(proxy.tunnels(), 3u);
  // The proxy sees only the CONNECT requests; the token travels inside TLS.
  for (const auto& request : proxy.requests()) EXPECT_FALSE(request.has("authorization")) << "the token stays in the tunnel";
  // Every request that reaches the hub carries the token.
  for (const auto& request : hub.requests()) EXPECT_EQ(request.headers.at("authorization"), "Bearer hf_secret_token");

  // The proxy's refusals: 407 at once, 503 like the hub's own 503.
  struct Case {
    std::vector<int> refusals;
    uint32_t attempts;
    std::vector<long> waits;
  };
  // A 407 from the proxy fails at once. Three 503s are retried like the hub's own, with waits of
  // 1000 and 2000 ms.
  const Case cases[] = {{{407}, 1, {}}, {{503, 503, 503}, 3, {1000, 2000}}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path() / "cache");
    sleeps_.waits_ms.clear();
    proxy.refuse_with(c.refusals);
    auto refused = loader::load_with_config_internal(proxied);
    ASSERT_FALSE(refused);
    const auto* network = refused.error().as<EmbedderLoadError::NetworkUnavailable>();
    ASSERT_NE(network, nullptr) << refused.error().message();
    EXPECT_EQ(network->attempts, c.attempts);
    EXPECT_EQ(sleeps_.waits_ms, c.waits);
    // The error names the proxy, the target host and port, and the proxy's last status.
    EXPECT_TRUE(network->source.starts_with("the proxy " + proxy.url() + " refused the tunnel to " + kHost + ":" +
                                            std::to_string(hub.port()) + " with HTTP status " +
                                            std::to_string(c.refusals.back())))
        << network->source;
  }
}

TEST_F(LoaderTest, ARefusalOfAccessSaysSoAndNamesHfToken) {
  struct Case {
    int status;
    std::optional<std::string> token;
    std::string advice;
  };
  // The advice depends on the status and on whether a token was given: 401 with none asks for
  // HF_TOKEN, 403 with one asks to check it.
  const Case cases[] = {
      {401, std::nullopt, "set HF_TOKEN to an access token that may read test-org/tiny-model"},
      {403, "hf_secret_token",
       "it refused the access token in HF_TOKEN; check that the token is valid and may read test-org/tiny-model"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path() / "cache");
    sleeps_.waits_ms.clear();
    server_.script(path_of(kFiles[0]), {ScriptedReply::status_only(c.status)});
    LoaderConfig with_token = config();
    with_token.hf_token = c.token;
    auto loaded = loader::load_with_config_internal(with_token);
    ASSERT_FALSE(loaded);
    ASSERT_NE(loaded.error().as<EmbedderLoadError::AccessRefused>(), nullptr) << loaded.error().message();
    // The full message: the URL, the status and the advice.
    EXPECT_EQ(loaded.error().message(), "the model hub refused access to " + server_.base_url() + path_of(kFiles[0]) +
                                            " (HTTP status " + std::to_string(c.status) + "): " + c.advice);
    // Access refusals are not retried, so no wait is recorded.
    EXPECT_TRUE(sleeps_.waits_ms.empty());
  }
}

// "Retry-After" is waited out, up to the read time-out.
TEST_F(LoaderTest, ABusyHubIsRetriedAfterTheWaitItAsksForWithinTheReadTimeout) {
  struct Case {
    int status;
    std::string retry_after;
    std::vector<long> waits;
  };
  // "30" means 30000 ms. "3600" is capped at 60000 ms, the read time-out in force. "soon" is no
  // count of seconds, so the usual first wait of 1000 ms applies.
  const Case cases[] = {{429, "30", {30000}}, {503, "3600", {60000}}, {503, "soon", {1000}}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path() / "cache");
    sleeps_.waits_ms.clear();
    ScriptedReply busy = ScriptedReply::status_only(c.status);
    busy.headers = "Retry-After: " + c.retry_after + "\r\n";
    server_.script(path_of(kFiles[0]), {busy});
    auto loaded = loader::load_with_config_internal(config());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(sleeps_.waits_ms, c.waits) << c.retry_after;
  }
}

// The server is destroyed at the end of the inner block, leaving its URL with nothing behind it.
TEST_F(LoaderTest, AnUnreachableEndpointIsATransportFailureRetriedThreeTimes) {
  LoaderConfig unreachable = config();
  {
    LocalHttpServer closed;
    unreachable.endpoint = closed.base_url();
  }
  auto loaded = loader::load_with_config_internal(unreachable);
  ASSERT_FALSE(loaded);
  const auto* network = loaded.error().as<EmbedderLoadError::NetworkUnavailable>();
  ASSERT_NE(network, nullptr) << loaded.error().message();
  EXPECT_EQ(network->attempts, 3u);
  // A connection failure is retried like a transient status: three attempts, waits of 1000 and
  // 2000 ms.
  EXPECT_EQ(sleeps_.waits_ms, (std::vector<long>{1000, 2000}));
}

// Bytes that are not the file are refused, whether they came whole or on top of a partial
// file (which earns one start from byte 0): the error names the URL they came from, since
// they are gone, and nothing is left of them.
TEST_F(LoaderTest, AWrongBodyIsAChecksumMismatchNamingItsUrlAndNothingIsPlaced) {
  // The tokenizer's path serves a body whose digest is not the pinned one.
  const std::string wrong = "{\"model\": \"not the pinned file\"}";
  server_.serve_file(path_of(kFiles[1]), wrong);
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "whole");
    std::filesystem::remove_all(dir_.path() / "cache");
    // A one-byte partial file: the resumed body fails the digest, earns one start from byte 0, and
    // that fails too. That makes two requests.
    if (resumed) write_partial(1, "{");
    const size_t before = server_.count(path_of(kFiles[1]));
    auto loaded = loader::load_with_config_internal(config());
    ASSERT_FALSE(loaded);
    const auto* mismatch = loaded.error().as<EmbedderLoadError::ChecksumMismatch>();
    ASSERT_NE(mismatch, nullptr) << loaded.error().message();
    const std::string url = server_.base_url() + path_of(kFiles[1]);
    EXPECT_EQ(mismatch->expected, digest::sha256_hex(contents_[1]));
    EXPECT_EQ(mismatch->actual, digest::sha256_hex(wrong));
    EXPECT_EQ(loaded.error().message(), "checksum mismatch for \"" + url + "\": expected " + mismatch->expected +
                                            ", actual " + mismatch->actual);
    // At most one start from byte 0: one request for the whole case, two for the resumed case.
    EXPECT_EQ(server_.count(path_of(kFiles[1])) - before, resumed ? 2u : 1u) << "one start from byte 0 at most";
    EXPECT_FALSE(std::filesystem::exists(cached(1)));
    EXPECT_FALSE(std::filesystem::exists(partial(1)));
    // The tokenizer fails before the weights are asked for, so no weights exist.
    EXPECT_FALSE(std::filesystem::exists(cached(2))) << "the load stops at the first failure";
  }
}

// A captive portal's page in the file's place: the error says what came instead.
TEST_F(LoaderTest, APageInTheFilesPlaceIsNamedWithItsTypeAndFirstBytes) {
  // An HTML page served with status 200 in place of the config.
  const std::string page = "<!DOCTYPE html><html><head><title>Sign in to Guest Wi-Fi</title></head><body>" +
                           std::string(200, ' ') + "</body></html>";
  ScriptedReply portal = ScriptedReply::body_of(page);
  portal.headers = "Content-Type: text/html; charset=utf-8\r\n";
  server_.script(path_of(kFiles[0]), {portal});
  auto loaded = loader::load_with_config_internal(config());
  ASSERT_FALSE(loaded);
  ASSERT_NE(loaded.error().as<EmbedderLoadError::ChecksumMismatch>(), nullptr) << loaded.error().message();
  // Here the quoted start is the first 64 bytes, up to and including "</title>", followed by the
  // declared content type.
  EXPECT_TRUE(loaded.error().message().ends_with(
      "; the hub answered with text/html; charset=utf-8 content, which is not the model file, starting with "
      "\"<!DOCTYPE html><html><head><title>Sign in to Guest Wi-Fi</title>\" (a captive portal or a proxy "
      "may be answering in its place)"))
      << loaded.error().message();
}

// The token travels only with requests to the endpoint's own origin.
TEST_F(LoaderTest, TheTokenFollowsASameOriginRedirectButNotOneToAnotherPort) {
  // HF_TOKEN is also set in the process environment for the test's duration, carrying the same
  // token as `with_token`.
  testing::ScopedEnv token_env("HF_TOKEN", std::string("hf_secret_token"));
  LocalHttpServer mirror;
  mirror.serve_file("/mirror/weights", contents_[2]);
  // A 307 to a path on the same server is the same origin, so the token follows it.
  server_.script(path_of(kFiles[1]), {ScriptedReply::redirect_to("/moved/tokenizer.json", 307)});
  server_.serve_file("/moved/tokenizer.json", contents_[1]);
  // A redirect to the mirror's address on another port is a different origin; the mirror must
  // receive no token.
  server_.script(path_of(kFiles[2]), {ScriptedReply::redirect_to(mirror.base_url() + "/mirror/weights")});
  LoaderConfig with_token = config();
  with_token.hf_token = "hf_secret_token";

  auto loaded = loader::load_with_config_internal(with_token);
  ASSERT_TRUE(loaded) << loaded.error().message();
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.headers.at("authorization"), "Bearer hf_secret_token") << request.path;
  }
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_FALSE(mirror.requests()[0].has("authorization"));
  EXPECT_EQ(testing::read_file(cached(2)), contents_[2]);
  // The event reports the URL asked for, not the mirror it was redirected to.
  EXPECT_EQ(std::get<DefaultEmbedderDownload>(loaded->events[2]).url, server_.base_url() + path_of(kFiles[2]));
}

TEST_F(LoaderTest, TheTokenNeverAppearsInAnErrorOrAnEvent) {
  LocalHttpServer mirror;
  // The mirror serves nothing at "/gone", so the first load fails after being sent off-origin.
  server_.script(path_of(kFiles[0]), {ScriptedReply::redirect_to(mirror.base_url() + "/gone")});
  LoaderConfig with_token = config();
  with_token.hf_token = "hf_secret_token";
  auto failed = loader::load_with_config_internal(with_token);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find("hf_secret_token"), std::string::npos) << failed.error().message();

  // The scripted redirect is used up, so the second load is served normally and its events are
  // checked too.
  auto loaded = loader::load_with_config_internal(with_token);
  ASSERT_TRUE(loaded) << loaded.error().message();
  for (const EmbedderEvent& event : loaded->events) {
    const auto& download = std::get<DefaultEmbedderDownload>(event);
    EXPECT_EQ(download.url.find("hf_secret_token"), std::string::npos);
  }
}

// An empty token still produces an Authorization header with nothing after "Bearer ". Only an
// absent token sends no header.
TEST_F(LoaderTest, AnEmptyTokenStillSendsBearerAndNoTokenSendsNothing) {
  LoaderConfig empty_token = config();
  empty_token.hf_token = "";
  ASSERT_TRUE(loader::load_with_config_internal(empty_token));
  std::filesystem::remove_all(dir_.path() / "cache");
  ASSERT_TRUE(loader::load_with_config_internal(config()));
  auto requests = server_.requests();
  // Six requests: three per load, since the cache was removed between them.
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].headers["authorization"], "Bearer ");
  for (size_t i = 3; i < 6; ++i) EXPECT_FALSE(requests[i].has("authorization"));
}

// Without the loopback allowance the plain-http endpoint is still fetched from, but gets no token.
TEST_F(LoaderTest, WithoutTheLoopbackSeamThePlainHttpEndpointGetsNoToken) {
  LoaderConfig strict = config();
  strict.allow_insecure_loopback = false;
  strict.hf_token = "hf_secret_token";
  ASSERT_TRUE(loader::load_with_config_internal(strict));
  for (const auto& request : server_.requests()) EXPECT_FALSE(request.has("authorization")) << request.path;
}

// The test holds the lock itself. Loads with 0 s and 1 s time-outs must both give up with that
// number of seconds and send no request.
TEST_F(LoaderTest, ALockHeldPastTheTimeoutFailsWithTheSecondsInTheMessage) {
  std::filesystem::create_directories(model_dir());
  // Taken with a 1 ms deadline and kept until the end of the test.
  auto held = fs::lock_with_deadline(model_dir() / ".lock", std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  ASSERT_TRUE(held);
  for (long secs : {0L, 1L}) {
    LoaderConfig short_wait = config();
    short_wait.lock_timeout = std::chrono::seconds(secs);
    auto started = std::chrono::steady_clock::now();
    auto loaded = loader::load_with_config_internal(short_wait);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(loaded);
    const auto* timeout = loaded.error().as<EmbedderLoadError::LockTimeout>();
    ASSERT_NE(timeout, nullptr) << loaded.error().message();
    EXPECT_EQ(timeout->secs, static_cast<uint64_t>(secs));
    EXPECT_EQ(loaded.error().message(), "timed out acquiring embedder cache lock at \"" +
                                            (model_dir() / ".lock").string() + "\" after " + std::to_string(secs) +
                                            "s: another process holds the model cache lock, most likely fetching "
                                            "the same files; let it finish, or set KORVANE_EMBEDDER_LOCK_TIMEOUT_S "
                                            "to wait longer");
    // The load waited at least the configured time before giving up.
    EXPECT_GE(waited, std::chrono::seconds(secs));
  }
  // The lock comes before any request, so a load that cannot take it sends none.
  EXPECT_TRUE(server_.requests().empty());
}

// Two processes want the same files at once: the lock lets one download each file and
// the other finds it verified in the cache.
TEST_F(LoaderTest, TwoProcessesRacingDownloadEachFileOnce) {
  // A 20 ms delay per block keeps a download in progress long enough for the two processes to
  // overlap.
  server_.set_block_delay(std::chrono::milliseconds(20));
  std::filesystem::create_directories(model_dir());
  // After the fork, child and parent each run a full load against the same server and cache.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LoaderConfig mine = config();
    // The child never sleeps if it retries. Its copy of the recorder would not be seen by the
    // parent anyway.
    mine.sleep = [](std::chrono::milliseconds) {};
    // `_exit` ends the child without running the test framework's exit handlers or destructors,
    // and reports success through the exit status.
    auto loaded = loader::load_with_config_internal(mine);
    ::_exit(loaded ? 0 : 1);
  }
  auto loaded = loader::load_with_config_internal(config());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (size_t i = 0; i < 3; ++i) {
    // One request per file across both processes: whichever loaded second found the file verified
    // in the cache.
    EXPECT_EQ(server_.count(path_of(kFiles[i])), 1u) << kFiles[i];
    EXPECT_EQ(testing::read_file(cached(i)), contents_[i]);
  }
}

class HubSnapshotTest : public LoaderTest {
 protected:
  std::filesystem::path hub_home() { return dir_.path() / "hf-home"; }
  std::filesystem::path snapshot(size_t i) {
    return loader::hub_snapshot_path(hub_home(), kModel, kRevision, kFiles[i]);
  }
  // As the hub lays it out: snapshot entries are symbolic links into a blobs directory.
  void lay_out_snapshot() {
    // `snapshot(0)` ends in snapshots/<revision>/config.json, so three `parent_path` steps reach
    // the model's directory, where blobs sits beside snapshots. For example,
    // hub/models--BAAI--bge-small-en-v1.5/snapshots/rev/config.json gives
    // hub/models--BAAI--bge-small-en-v1.5.
    std::filesystem::path blobs = snapshot(0).parent_path().parent_path().parent_path() / "blobs";
    std::filesystem::create_directories(blobs);
    for (size_t i = 0; i < 3; ++i) {
      std::filesystem::create_directories(snapshot(i).parent_path());
      // Each blob is named by its content's SHA-256 hex digest.
      std::filesystem::path blob = blobs / digest::sha256_hex(contents_[i]);
      testing::write_file(blob.string(), contents_[i]);
      // The relative target climbs from snapshots/<revision>/ two levels to the model's directory,
      // then into blobs.
      std::filesystem::create_symlink(std::filesystem::path("../../blobs") / blob.filename(), snapshot(i));
    }
  }
};

TEST_F(HubSnapshotTest, ValidSnapshotFilesUnderHfHomeAreLinkedIntoTheCacheWithoutTheNetwork) {
  lay_out_snapshot();
  testing::ScopedEnv hf_home("HF_HOME", hub_home().string());
  LoaderConfig from_env = config();
  // Without a configured `hf_home`, the loader must find the hub home from HF_HOME in the captured
  // environment.
  from_env.hf_home.reset();
  from_env.environment = process::Environment::capture();
  auto loaded = loader::load_with_config_internal(from_env);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(loaded->downloaded_bytes, 0u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<DefaultEmbedderCacheHit>(loaded->events[i]));
    struct stat cached_info{}, snapshot_info{};
    ASSERT_EQ(::stat(cached(i).c_str(), &cached_info), 0);
    ASSERT_EQ(::stat(snapshot(i).c_str(), &snapshot_info), 0);
    // Equal inodes show the cached file is a hard link to the blob behind the snapshot link, not a
    // copy or a symbolic link.
    EXPECT_EQ(cached_info.st_ino, snapshot_info.st_ino) << "a hard link to the blob behind the snapshot link";
    EXPECT_FALSE(std::filesystem::is_symlink(cached(i)));
  }
  for (const auto& entry : std::filesystem::directory_iterator(model_dir())) {
    // Temporary names used while linking end in ".tmp"; none may remain.
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// The default load with a stand-in for the pinned model (as a test hook installs it):
// the files come from the hub snapshot under HF_HOME into the user's cache directory.
TEST_F(HubSnapshotTest, TheDefaultLoadWithAStandInModelReusesTheSnapshotUnderHfHome) {
  lay_out_snapshot();
  testing::ScopedEnv hf_home("HF_HOME", hub_home().string());
  // Points the default load's cache root into the temporary directory.
  testing::ScopedEnv cache("XDG_CACHE_HOME", (dir_.path() / "user-cache").string());
  LoaderConfig stand_in = config();
  // The test's model and digests take the place of the pinned model for the default load.
  loader::override_pinned_model_for_tests(
      loader::PinnedModel{kModel, kRevision, stand_in.config_sha256, stand_in.tokenizer_sha256, stand_in.weights_sha256});
  auto loaded = loader::load_pinned_default_embedder(process::Environment::capture());
  // Reset before any ASSERT, so a failed load cannot leave the override in place for later tests.
  loader::override_pinned_model_for_tests(std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(server_.requests().empty());
  // The default cache layout is <cache home>/korvane/embedders/<prefix of model and revision>.
  EXPECT_EQ(loaded->weights_path.parent_path(), dir_.path() / "user-cache" / "korvane" / "embedders" /
                                                    loader::model_dir_prefix(kModel, kRevision));
  EXPECT_EQ(testing::read_file(loaded->weights_path), contents_[2]);
  // After the reset, the pinned model is the built-in one again.
  EXPECT_EQ(loader::pinned_model().model_id, loader::kModelId);
}

TEST_F(HubSnapshotTest, ASnapshotFileWithTheWrongDigestIsIgnoredAndDownloaded) {
  lay_out_snapshot();
  // Overwrites the weights through the snapshot entry, giving content whose digest does not match.
  testing::write_file(snapshot(2).string(), "corrupt weights");
  LoaderConfig with_hub = config();
  with_hub.hf_home = hub_home();
  auto loaded = loader::load_with_config_internal(with_hub);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(std::holds_alternative<DefaultEmbedderCacheHit>(loaded->events[0]));
  EXPECT_TRUE(std::holds_alternative<DefaultEmbedderDownload>(loaded->events[2]));
  // One request: only the weights are downloaded, and the two valid snapshot files are reused.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(testing::read_file(snapshot(2)), "corrupt weights") << "the hub cache is never written";
}

// A hard link cannot cross file systems, so a snapshot on another device must be copied into the
// cache.
TEST_F(HubSnapshotTest, ASnapshotOnAnotherFileSystemIsCopied) {
  const std::filesystem::path shm = "/dev/shm";
  struct stat shm_info{}, tmp_info{};
  // Skipped when /dev/shm is missing or on the same device as the temporary directory.
  if (::stat(shm.c_str(), &shm_info) != 0 || ::stat(dir_.path().c_str(), &tmp_info) != 0 ||
      shm_info.st_dev == tmp_info.st_dev) {
    GTEST_SKIP() << "no second file system to copy across";
  }
  // The process id keeps concurrent runs from sharing a directory.
  std::filesystem::path other = shm / ("korvane-hub-" + std::to_string(::getpid()));
  // Plain files in the snapshot layout, without blobs or links.
  for (size_t i = 0; i < 3; ++i) {
    std::filesystem::path file = loader::hub_snapshot_path(other, kModel, kRevision, kFiles[i]);
    std::filesystem::create_directories(file.parent_path());
    testing::write_file(file.string(), contents_[i]);
  }
  LoaderConfig with_hub = config();
  with_hub.hf_home = other;
  auto loaded = loader::load_with_config_internal(with_hub);
  // Removed before any ASSERT, so a failure still cleans up /dev/shm.
  std::filesystem::remove_all(other);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(server_.requests().empty());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(testing::read_file(cached(i)), contents_[i]);
}

TEST(HubHomeTest, HfHomeDecidesTheHubHomeAndAnEmptyValueMeansTheCurrentDirectory) {
  {
    testing::ScopedEnv hf_home("HF_HOME", std::string(""));
    // An empty HF_HOME gives an empty hub home, so the snapshot path is relative to the current
    // directory. The "/" in the model id becomes "--".
    std::filesystem::path home = loader::hub_home(std::nullopt, process::Environment::capture()).value();
    EXPECT_EQ(loader::hub_snapshot_path(home, "BAAI/bge-small-en-v1.5", "rev", "config.json"),
              std::filesystem::path("hub/models--BAAI--bge-small-en-v1.5/snapshots/rev/config.json"));
  }
  {
    testing::ScopedEnv hf_home("HF_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", std::string("/home/someone"));
    // With HF_HOME unset, the hub home is HOME/.cache/huggingface. A configured path wins over
    // both variables.
    EXPECT_EQ(loader::hub_home(std::nullopt, process::Environment::capture()).value(), std::filesystem::path("/home/someone/.cache/huggingface"));
    EXPECT_EQ(loader::hub_home(std::filesystem::path("/configured"), process::Environment::capture()).value(), std::filesystem::path("/configured"));
  }
}

TEST(LoaderNamesTest, CacheDirectoryPrefixesAndHubTemporaryNames) {
  // Both prefixes are compared with fixed 12-character strings, so any change in how cache
  // directory names are derived fails here.
  EXPECT_EQ(loader::model_sha_prefix(), "0b2926f8a9b1");
  EXPECT_EQ(loader::model_dir_prefix("cross-encoder/ms-marco-TinyBERT-L2-v2", "81d1926f67cb8eee2c2be17ca9f793c7c3bd20cc"),
            "0290849b0459");
  std::string first = loader::next_hub_temp_path("/cache/dir/model.safetensors").filename().string();
  // Two calls in a row must give different names.
  std::string second = loader::next_hub_temp_path("/cache/dir/model.safetensors").filename().string();
  // Names are hidden (leading dot) and carry the file name and the process id.
  std::string prefix = ".model.safetensors.hub-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  ASSERT_TRUE(first.ends_with(".tmp")) << first;
  EXPECT_NE(first, second);
  std::string rest = first.substr(prefix.size());
  size_t dash = rest.find('-');
  ASSERT_NE(dash, std::string::npos);
  // After the dash come 12 characters: 8 hex digits and ".tmp".
  EXPECT_EQ(rest.size() - dash - 1, 8u + 4u) << "8 hex digits of nanoseconds, then .tmp";
}

TEST(LoaderEnvTest, SecondsVariablesParseStrictlyAndWarnOnceWithTheDefault) {
  struct Case {
    std::optional<std::string> value;
    long expected;
    bool warns;
  };
  // A leading "+" and leading zeros are accepted. Spaces, a unit, a minus sign, an empty value, a
  // lone "+", a fraction and a value beyond the unsigned 64-bit range all fall back to 60 with a
  // warning.
  const Case cases[] = {
      {std::nullopt, 60, false}, {"0", 0, false},   {"+30", 30, false}, {"30", 30, false},
      {"007", 7, false},         {" 30", 60, true}, {"30s", 60, true},  {"-1", 60, true},
      {"", 60, true},            {"+", 60, true},   {"1.5", 60, true},  {"18446744073709551616", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Only an invalid value fills the warning; an unset variable falls back silently.
    std::string warning;
    auto parsed = loader::parse_secs_or_default("KORVANE_EMBEDDER_READ_TIMEOUT_S", c.value, std::chrono::seconds(60),
                                                &warning);
    EXPECT_EQ(parsed.count(), c.expected);
    EXPECT_EQ(!warning.empty(), c.warns);
  }
  std::string warning;
  // The bad value is quoted with its inner quote escaped as \", so the warning stays one readable
  // line.
  loader::parse_secs_or_default("KORVANE_EMBEDDER_READ_TIMEOUT_S", std::string_view(" 30\"x"),
                                std::chrono::seconds(60), &warning);
  EXPECT_EQ(warning,
            "korvane-embedder: invalid value for KORVANE_EMBEDDER_READ_TIMEOUT_S (\" 30\\\"x\"); falling back to "
            "default 60s\n");
  // The floor rate is a plain count: its default is written without a unit.
  EXPECT_EQ(loader::parse_count_or_default("KORVANE_EMBEDDER_MIN_BYTES_PER_S", std::string_view("4k"), 4096, &warning),
            4096u);
  EXPECT_EQ(warning,
            "korvane-embedder: invalid value for KORVANE_EMBEDDER_MIN_BYTES_PER_S (\"4k\"); falling back to default "
            "4096\n");
  // The warning pointer may be null, and "0" is a valid floor.
  EXPECT_EQ(loader::parse_count_or_default("KORVANE_EMBEDDER_MIN_BYTES_PER_S", std::string_view("0"), 4096, nullptr),
            0u);
}

TEST(LoaderEnvTest, TheDefaultConfigurationReadsTheEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
  testing::ScopedEnv lock("KORVANE_EMBEDDER_LOCK_TIMEOUT_S", std::string("7"));
  // "soon" sends the connect time-out to its 10 s default with one warning. The unset read
  // time-out takes 60 s silently.
  testing::ScopedEnv connect("KORVANE_EMBEDDER_CONNECT_TIMEOUT_S", std::string("soon"));
  testing::ScopedEnv read("KORVANE_EMBEDDER_READ_TIMEOUT_S", std::nullopt);
  // The "+" sign is accepted for counts too.
  testing::ScopedEnv floor("KORVANE_EMBEDDER_MIN_BYTES_PER_S", std::string("+512"));
  testing::ScopedEnv token("HF_TOKEN", std::string(""));
  ::testing::internal::CaptureStderr();
  auto config = loader::default_loader_config(process::Environment::capture());
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->cache_root, dir.path());
  EXPECT_EQ(config->lock_timeout.count(), 7);
  EXPECT_EQ(config->connect_timeout.count(), 10);
  EXPECT_EQ(config->read_timeout.count(), 60);
  EXPECT_EQ(config->min_bytes_per_second, 512u);
  // The floor carries over into the HTTP options unchanged.
  EXPECT_EQ(loader::http_options(*config).min_bytes_per_second, 512u);
  EXPECT_EQ(config->hf_token, std::optional<std::string>(""));
  // The defaults: the public hub endpoint, no loopback allowance, and no configured hub home.
  EXPECT_EQ(config->endpoint, "https://huggingface.co");
  EXPECT_FALSE(config->allow_insecure_loopback);
  EXPECT_FALSE(config->hf_home.has_value());
  EXPECT_EQ(printed,
            "korvane-embedder: invalid value for KORVANE_EMBEDDER_CONNECT_TIMEOUT_S (\"soon\"); falling back to "
            "default 10s\n");
  // The model directory is <cache root>/korvane/embedders/<prefix>, with the same prefix as
  // `model_sha_prefix()`.
  EXPECT_EQ(loader::model_dir(*config), dir.path() / "korvane" / "embedders" / "0b2926f8a9b1");
}

TEST(LoaderEnvTest, EveryUnsignedCountOfSecondsIsAcceptedAndSaturatesOnTheWayToMilliseconds) {
  using std::chrono::milliseconds;
  testing::TempDir dir;
  testing::ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();
  constexpr milliseconds kMaxMs = milliseconds::max();
  struct Case {
    const char* value;
    int64_t seconds;
    milliseconds ms;
  };
  // Seconds are kept up to the largest signed 64-bit value and clamped above it. Milliseconds
  // saturate: 9223372036854775 × 1000 still fits, but 9223372036854776 × 1000 exceeds the maximum.
  const Case cases[] = {
      {"0", 0, milliseconds(0)},
      {"1", 1, milliseconds(1000)},
      {"9223372036854775", 9223372036854775, milliseconds(9223372036854775000)},
      {"9223372036854776", 9223372036854776, kMaxMs},  // the first whose milliseconds do not fit
      {"18446744073709552", 18446744073709552, kMaxMs},
      {"9223372036854775807", kMaxSeconds, kMaxMs},
      {"9223372036854775808", kMaxSeconds, kMaxMs},
      {"18446744073709551615", kMaxSeconds, kMaxMs},
  };
  for (const char* variable : {loader::kLockTimeoutVariable, loader::kConnectTimeoutVariable,
                               loader::kReadTimeoutVariable}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable) + "=" + c.value);
      // All three variables are cleared in each case and only the one under test is set, so the
      // others take their defaults.
      testing::ScopedEnv lock(loader::kLockTimeoutVariable, std::nullopt);
      testing::ScopedEnv connect(loader::kConnectTimeoutVariable, std::nullopt);
      testing::ScopedEnv read(loader::kReadTimeoutVariable, std::nullopt);
      testing::ScopedEnv set(variable, std::string(c.value));
      ::testing::internal::CaptureStderr();
      auto config = loader::default_loader_config(process::Environment::capture());
      // Every value here is a valid unsigned count, so none warns, even when clamped.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(config);
      const auto options = loader::http_options(*config);
      if (std::string_view(variable) == loader::kLockTimeoutVariable) {
        EXPECT_EQ(config->lock_timeout.count(), c.seconds);
        // The lock's deadline saturates too: never in the past for a long time-out.
        if (c.seconds > 0) {
          // A huge time-out must not wrap the deadline into the past; a positive one must land
          // after now.
          EXPECT_GT(time::deadline_after(config->lock_timeout), std::chrono::steady_clock::now());
        }
      } else if (std::string_view(variable) == loader::kConnectTimeoutVariable) {
        EXPECT_EQ(config->connect_timeout.count(), c.seconds);
        EXPECT_EQ(options.connect_timeout, c.ms);
      } else {
        EXPECT_EQ(config->read_timeout.count(), c.seconds);
        EXPECT_EQ(options.read_timeout, c.ms);
      }
    }
  }
}

TEST(LoaderErrorTest, PrintedFormsQuotePathsAndKeepOneLine) {
  // The path is quoted, with its quote escaped and its newline written as \n, so the message stays
  // on one line.
  EXPECT_EQ(EmbedderLoadError(EmbedderLoadError::CacheIo{"/c/a\"b\n", IoError::custom(std::errc::no_such_file_or_directory,
                                                                                       "platform cache dir unavailable")})
                .message(),
            "cache I/O error at \"/c/a\\\"b\\n\": platform cache dir unavailable");
  EXPECT_EQ(EmbedderLoadError(EmbedderLoadError::NetworkUnavailable{3, "boom"}).message(),
            "network unavailable after 3 attempts: boom");
  EXPECT_EQ(EmbedderLoadError(EmbedderLoadError::DimensionMismatch{384, 768}).message(),
            "model dimension mismatch: expected 384, got 768");
  EXPECT_EQ(EmbedderLoadError(EmbedderLoadError::DeviceUnavailable{"cuda:1", "gone"}).message(),
            "requested device cuda:1 is unavailable: gone");
  EXPECT_EQ(EmbedderLoadError(EmbedderLoadError::DeviceInit{"x"}).message(),
            "selected embedder device could not be initialized: x");
  // `kind_name` gives the variant's name without its details.
  EXPECT_EQ(EmbedderLoadError(EmbedderLoadError::TokenizerLoad{"y"}).kind_name(), std::string("TokenizerLoad"));
}

}  // namespace
}  // namespace korvane
