// The cross-encoder's three pinned files in a cache of their own:
// <root>/korvane/reranker/<12 hex digits>, the root being KORVANE_RERANKER_CACHE when set
// (verbatim, also empty) or the platform's cache directory, both read from the copy of
// the environment the caller gives. A simpler fetch than the sentence embedder's: no hub
// snapshot reuse, no resumption (only 200 is accepted, every attempt writes from the
// start), every failure retried up to 3 attempts, no events. It waits as the sentence
// embedder's fetch does, by the same four settings.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "embedder/loader.h"
#include "embedder/reranker_load_error.h"
#include "platform/process/environment.h"

namespace korvane::reranker_files {

inline constexpr const char* kModelId = "cross-encoder/ms-marco-TinyBERT-L2-v2";
inline constexpr const char* kRevision = "81d1926f67cb8eee2c2be17ca9f793c7c3bd20cc";
inline constexpr const char* kConfigSha256 = "2144195e107cd7ea61556478e7add12986ebfbc3085f924fc0b90c2410604879";
inline constexpr const char* kTokenizerSha256 = "d241a60d5e8f04cc1b2b3e9ef7a4921b27bf526d9f6050ab90f9267a1f9e5c66";
inline constexpr const char* kWeightsSha256 = "a0e7364ddf91ff7028f1102e1b91ac7a72e3db4061241bd84efe45c72c9af03a";
inline constexpr const char* kCacheVariable = "KORVANE_RERANKER_CACHE";

struct FetchConfig : loader::FetchSettings {
  std::string endpoint = loader::kHubEndpoint;
  std::filesystem::path cache_root;
  std::string model_id = kModelId;
  std::string revision = kRevision;
  std::string config_sha256 = kConfigSha256;
  std::string tokenizer_sha256 = kTokenizerSha256;
  std::string weights_sha256 = kWeightsSha256;
  std::optional<std::string> hf_token;  // endpoint origin over https only, as for the embedder
  // Where the download's proxy and CA settings come from (http::GetOptions).
  process::Environment environment;
  bool allow_insecure_loopback = false;  // tests only
  loader::Sleeper sleep = &loader::sleep_for;
  // Asked by every wait of the fetch (connecting, receiving, the sleeps between attempts,
  // the cache's lock) about every 50 ms; once true, the fetch ends with Interrupted.
  std::function<bool()> cancelled;
};

struct RerankerFiles {
  std::filesystem::path config_path;
  std::filesystem::path tokenizer_path;
  std::filesystem::path weights_path;
};

// The cache root from KORVANE_RERANKER_CACHE or the platform; CacheDirUnavailable when
// neither gives one.
std::expected<std::filesystem::path, RerankerLoadError> cache_root_from_env(const process::Environment& environment);

// The pinned configuration: cache root from the environment, HF_TOKEN when set, the
// fetch settings (loader::fetch_settings_from_env), the environment kept for the
// download's proxy and CA settings.
std::expected<FetchConfig, RerankerLoadError> default_fetch_config(const process::Environment& environment);

// Points default_fetch_config at another hub (tests, with a local server); nullopt
// restores the model hub.
void override_endpoint_for_tests(std::optional<std::string> endpoint);

std::filesystem::path model_dir(const FetchConfig& config);

// Creates the model directory and makes every file valid in it. A download that fails
// for good is Network, whose help says where the files are looked for.
std::expected<RerankerFiles, RerankerLoadError> fetch_files(const FetchConfig& config);

}  // namespace korvane::reranker_files
