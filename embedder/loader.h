// The default sentence embedder's files: "config.json", "tokenizer.json" and
// "model.safetensors" of the pinned model, each verified against its pinned SHA-256
// before it is handed out. They are served from the on-disk model cache
// (<cache root>/korvane/embedders/<12 hex digits>), taken from the model hub's own
// snapshot cache under HF_HOME when that holds a valid copy, or downloaded from the hub
// (resumable ".partial" files, bounded retries, a ".lock" file shared with other
// processes). Placement is always an atomic rename followed by a directory sync. Every
// setting comes from a copy of the environment that the caller gives, never from the
// process's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "embedder-api/embedder_event.h"
#include "embedder/embedder_load_error.h"
#include "platform/http/http_get.h"
#include "platform/process/environment.h"

namespace korvane::loader {

inline constexpr const char* kModelId = "BAAI/bge-small-en-v1.5";
inline constexpr const char* kRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr const char* kConfigSha256 = "094f8e891b932f2000c92cfc663bac4c62069f5d8af5b5278c4306aef3084750";
inline constexpr const char* kTokenizerSha256 = "d241a60d5e8f04cc1b2b3e9ef7a4921b27bf526d9f6050ab90f9267a1f9e5c66";
inline constexpr const char* kWeightsSha256 = "3c9f31665447c8911517620762200d2245a2518d6e7208acc78cd9db317e21ad";
// The model hub's base URL (scheme and host, no trailing slash).
inline constexpr const char* kHubEndpoint = "https://huggingface.co";

inline constexpr const char* kLockTimeoutVariable = "KORVANE_EMBEDDER_LOCK_TIMEOUT_S";
inline constexpr const char* kConnectTimeoutVariable = "KORVANE_EMBEDDER_CONNECT_TIMEOUT_S";
inline constexpr const char* kReadTimeoutVariable = "KORVANE_EMBEDDER_READ_TIMEOUT_S";
inline constexpr const char* kMinRateVariable = "KORVANE_EMBEDDER_MIN_BYTES_PER_S";
inline constexpr uint64_t kDefaultMinBytesPerSecond = 4096;

// How a model fetch waits, shared by the sentence embedder's and the cross-encoder's.
struct FetchSettings {
  std::chrono::seconds connect_timeout{10};
  // The window of the floor rate: a transfer that brings less than min_bytes_per_second
  // on average over a whole window (nothing at all, or a trickle) has stalled.
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds lock_timeout{120};
  uint64_t min_bytes_per_second = kDefaultMinBytesPerSecond;
};

// How the fetch waits between download attempts; tests pass one that records instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds duration);

struct LoaderConfig : FetchSettings {
  std::string endpoint = kHubEndpoint;
  std::filesystem::path cache_root;
  // The model whose files are fetched: the pinned one unless a test points elsewhere.
  std::string model_id = kModelId;
  std::string revision = kRevision;
  std::string config_sha256 = kConfigSha256;
  std::string tokenizer_sha256 = kTokenizerSha256;
  std::string weights_sha256 = kWeightsSha256;
  // Sent as "Authorization: Bearer <token>" to the endpoint's own origin over https only.
  std::optional<std::string> hf_token;
  // The hub home whose snapshot cache is reused; unset: HF_HOME of `environment`, else
  // ~/.cache/huggingface.
  std::optional<std::filesystem::path> hf_home;
  // The environment the fetch reads: HF_HOME and HOME for an unset hf_home, and the
  // download's proxy and CA settings (http::GetOptions).
  process::Environment environment;
  // Tests against a local server: the token may also go over plain http to a loopback
  // endpoint. Never set outside tests.
  bool allow_insecure_loopback = false;
  Sleeper sleep = &sleep_for;
  // Asked by every wait of the fetch (connecting, receiving, the sleeps between attempts,
  // the cache's lock) about every 50 ms; once true, the load ends with Interrupted.
  std::function<bool()> cancelled;
};

// The model whose files the default configuration fetches, and the hub it fetches them
// from.
struct PinnedModel {
  std::string model_id = kModelId;
  std::string revision = kRevision;
  std::string config_sha256 = kConfigSha256;
  std::string tokenizer_sha256 = kTokenizerSha256;
  std::string weights_sha256 = kWeightsSha256;
  std::string endpoint = kHubEndpoint;
};

// The pinned model, or the stand-in a test hook installed. Process-wide and thread-safe.
PinnedModel pinned_model();
// Installs (or, with none, removes) a stand-in for the pinned model; for test hooks only.
void override_pinned_model_for_tests(std::optional<PinnedModel> model);

struct LoadedWeights {
  std::filesystem::path config_path;
  std::filesystem::path tokenizer_path;
  std::filesystem::path weights_path;
  std::vector<EmbedderEvent> events;  // one per file, in file order
  uint64_t downloaded_bytes = 0;      // saturating sum of the download events' bytes
};

using LoadResult = std::expected<LoadedWeights, EmbedderLoadError>;

// The default configuration from `environment` (cache directory, time-outs, HF_TOKEN),
// then load_with_config_internal; `cancelled` as in LoaderConfig.
LoadResult load_pinned_default_embedder(const process::Environment& environment,
                                        std::function<bool()> cancelled = {});

// The default configuration alone (the pinned model of pinned_model()); fails only when
// the platform has no cache directory.
std::expected<LoaderConfig, EmbedderLoadError> default_loader_config(const process::Environment& environment);

LoadResult load_with_config_internal(LoaderConfig config);

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);
// False when the path is not a regular file (links followed; missing is not an error);
// a read failure is CacheIo at the path.
std::expected<bool, EmbedderLoadError> file_matches_sha(const std::filesystem::path& path, std::string_view expected);
// The digest of a regular file (links followed), none when the path is not one; a read
// failure is CacheIo at the path.
std::expected<std::optional<std::string>, EmbedderLoadError> regular_file_sha(const std::filesystem::path& path);
std::expected<void, EmbedderLoadError> fsync_parent_dir(const std::filesystem::path& path);

// The HTTP options of a download: the configured time-outs in milliseconds (saturating:
// a huge number of seconds means in effect no limit), the floor rate, 3 redirects, the
// bearer header, the cancellation and the environment of the proxy and CA settings.
http::GetOptions http_options(const LoaderConfig& config);
// The same for any fetch: `settings`, then what the caller adds.
http::GetOptions transfer_options(const FetchSettings& settings, int max_redirects,
                                  std::optional<http::ScopedHeader> scoped_header, std::function<bool()> cancelled,
                                  process::Environment environment);

// The longest wait between attempts that a "Retry-After" may ask for: the read time-out
// (60 s when that is none), so a hub that asks for more cannot stretch the fetch's bound.
std::chrono::milliseconds retry_after_cap(const http::GetOptions& options);

// What the error of a stalled transfer adds: the two settings a slow link may need.
std::string stall_advice();

// Whether the hub refused access to the file (401 or 403): told apart from a failing
// network, since a token or the model's terms settle it, not another attempt.
bool refused_access(const http::HttpError& error);

// The four settings from the environment: KORVANE_EMBEDDER_LOCK_TIMEOUT_S,
// KORVANE_EMBEDDER_CONNECT_TIMEOUT_S, KORVANE_EMBEDDER_READ_TIMEOUT_S and
// KORVANE_EMBEDDER_MIN_BYTES_PER_S, read in this order as parse_secs_env_or_default reads
// them, each with its default.
FetchSettings fetch_settings_from_env(const process::Environment& environment);

// A whole number of seconds from the variable, or `fallback`: unset or not UTF-8 gives it
// silently; a malformed value gives it with a "korvane-embedder: " line on standard error.
// Every unsigned 64-bit count is accepted; one past what a duration holds saturates.
std::chrono::seconds parse_secs_env_or_default(const process::Environment& environment, const char* name,
                                               std::chrono::seconds fallback);
// The same rule over a value already read; `warning` receives the line to print.
std::chrono::seconds parse_secs_or_default(const char* name, std::optional<std::string_view> value,
                                           std::chrono::seconds fallback, std::string* warning);
// The same rule for a plain count (the warning names the default without a unit).
uint64_t parse_count_or_default(const char* name, std::optional<std::string_view> value, uint64_t fallback,
                                std::string* warning);

// First 12 hex digits of SHA-256("<model id>@<revision>") of the pinned model, kept for
// the process's life; model_dir_prefix computes it for any model.
const std::string& model_sha_prefix();
std::string model_dir_prefix(std::string_view model_id, std::string_view revision);

// The model directory of a configuration: <cache root>/korvane/embedders/<prefix>.
std::filesystem::path model_dir(const LoaderConfig& config);

}  // namespace korvane::loader
