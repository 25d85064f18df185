/*
 * Finds, fetches and verifies the three files of the pinned sentence embedder in a per-model cache
 * directory. load_with_config_internal creates that directory and calls obtain_file for each file
 * in order. obtain_file first hashes the file already in place, then tries the hub's snapshot
 * cache, then calls fetch_under_lock. fetch_under_lock takes the directory's ".lock", checks the
 * cache again, downloads into a ".partial" file, renames it into place and syncs the directory.
 * The configuration comes from the environment copy the caller passes and from pinned_model(),
 * which a mutex-guarded process-wide override can replace.
 */
#include "embedder/loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "embedder/hub_snapshot.h"
#include "embedder/model_download.h"
#include "platform/digest/sha256.h"
#include "platform/fs/deadline_lock.h"
#include "platform/fs/dir_sync.h"
#include "platform/fs/user_dirs.h"
#include "platform/time/deadline.h"

namespace korvane::loader {
namespace {

// The digest is held by reference into the LoaderConfig it was built from, so a PinnedFile must
// not outlive that configuration; in load_with_config_internal both live in the same call.
struct PinnedFile {
  const char* name;
  const std::string& digest;
};

// Returns the maximum instead of wrapping. With a = max - 5 and b = 10, a > max - 10 holds, so the
// result is max; with a = 3 and b = 4 it is 7.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Turns any filesystem error code into a CacheIo load error that names the path where it happened;
// every filesystem failure in this file goes through here.
EmbedderLoadError cache_io_at(const std::filesystem::path& path, std::error_code error) {
  return EmbedderLoadError::cache_io(path.string(), IoError::from_code(error));
}

// The event for a verified file at its destination, whichever source put it there: the cache, the
// hub snapshot or a concurrent loader that finished first.
std::expected<EmbedderEvent, EmbedderLoadError> cache_hit(const PinnedFile& file,
                                                          const std::filesystem::path& destination) {
  return DefaultEmbedderCacheHit{file.name, file.digest, destination.string()};
}

// A file found in the model directory whose digest is not the pinned one: another model,
// or an incomplete copy. It stays where it is (a verified download replaces it).
struct MisplacedFile {
  std::filesystem::path path;
  // expected is the pinned digest and found is the one computed from the file; both appear in the
  // offline help.
  std::string expected;
  std::string found;
};

// What to do when the hub cannot be reached: the files, the directory they are looked for
// in, and the hub's own cache as the other place; first the files found in either place
// that are not the pinned ones, when there are any.
std::string offline_help(const LoaderConfig& config, const std::filesystem::path& dir,
                         const std::vector<MisplacedFile>& misplaced) {
  std::string help;
  // Each misplaced file gets its own sentence ahead of the general advice. With one stray file in
  // the model directory and one in the hub snapshot, the message opens with two "Found" sentences.
  for (const MisplacedFile& file : misplaced) {
    help += "Found " + quote_escaped(file.path.string()) + ", but it does not match the pinned SHA-256 of " +
            file.path.filename().string() + " (expected " + file.expected + ", found " + file.found +
            "): it is another model's file or an incomplete copy, and was not used. Replace it with " +
            file.path.filename().string() + " of " + config.model_id + " at revision " + config.revision + ". ";
  }
  return help + "The model files could not be fetched from " + config.endpoint + "; they are looked for in " +
         quote_escaped(dir.string()) +
         ": for offline use, place config.json, tokenizer.json and model.safetensors of " + config.model_id +
         " at revision " + config.revision +
         " there (they are checked against pinned SHA-256 digests), or have the model hub's own cache under "
         "HF_HOME hold that revision (see \"Model files\" in help(korvane) or in korvane's README)";
}

// The load error of a download that failed for good.
EmbedderLoadError load_error(const LoaderConfig& config, const model_download::Failure& failure, const std::string& url,
                             const PinnedFile& file, const std::filesystem::path& dir,
                             const std::vector<MisplacedFile>& misplaced) {
  using Kind = model_download::Failure::Kind;
  // CacheIo, Cancelled and Mismatch each map to their own error. A Network failure maps to its own
  // error only on a 401 or 403. Other network failures and BadRange fall through to
  // NetworkUnavailable below.
  switch (failure.kind) {
    case Kind::CacheIo:
      return EmbedderLoadError::cache_io(failure.path, failure.io);
    case Kind::Cancelled:
      return EmbedderLoadError::Interrupted{};
    case Kind::Mismatch:
      return EmbedderLoadError::ChecksumMismatch{url, file.digest, failure.actual, failure.message};
    case Kind::Network:
      if (refused_access(failure.http)) {
        // Records whether a token was configured, next to the status and model id.
        return EmbedderLoadError::AccessRefused{url, failure.http.status, config.hf_token.has_value(), config.model_id};
      }
      break;
    case Kind::BadRange:
      break;
  }
  // The stall advice is appended only when the HTTP layer flagged the transfer as stalled; the
  // offline help is always attached.
  return EmbedderLoadError::NetworkUnavailable{failure.attempts,
                                               failure.message + (failure.http.stalled ? stall_advice() : ""),
                                               offline_help(config, dir, misplaced)};
}

// The download of one file under the model directory's lock.
std::expected<EmbedderEvent, EmbedderLoadError> fetch_under_lock(const LoaderConfig& config, const PinnedFile& file,
                                                                 const std::filesystem::path& dir,
                                                                 const std::vector<MisplacedFile>& misplaced) {
  const std::filesystem::path destination = dir / file.name;
  const std::filesystem::path lock_path = dir / ".lock";
  // The lock is polled every 25 ms until lock_timeout from now, with config.cancelled consulted
  // while waiting. The lock object lives until this function returns, so it spans the recheck, the
  // download, the rename and the directory sync.
  std::expected<fs::HeldLock, fs::LockFailure> lock = fs::lock_with_deadline(
      lock_path, time::deadline_after(config.lock_timeout), std::chrono::milliseconds(25), config.cancelled);
  if (!lock) {
    // A cancelled wait is Interrupted, a timed-out one is LockTimeout with the timeout in seconds,
    // and any other lock failure is CacheIo at the lock file.
    if (lock.error().kind == fs::LockFailure::Kind::Cancelled) return std::unexpected(EmbedderLoadError::Interrupted{});
    if (lock.error().kind == fs::LockFailure::Kind::TimedOut) {
      return std::unexpected(EmbedderLoadError::LockTimeout{lock_path.string(),
                                                            static_cast<uint64_t>(config.lock_timeout.count())});
    }
    return std::unexpected(cache_io_at(lock_path, lock.error().error));
  }
  // Checked again under the lock because another process may have completed the file while this
  // one waited; a match then skips the download entirely.
  std::expected<bool, EmbedderLoadError> valid = file_matches_sha(destination, file.digest);
  if (!valid) return std::unexpected(valid.error());
  if (*valid) return cache_hit(file, destination);

  // The partial file sits beside its destination in the same directory, so the rename below stays
  // within one filesystem.
  const std::filesystem::path partial = dir / (std::string(file.name) + ".partial");
  // For model "a/b", revision "r" and config.json this gives
  // "<endpoint>/a/b/resolve/r/config.json".
  const std::string url = config.endpoint + "/" + config.model_id + "/resolve/" + config.revision + "/" + file.name;
  // Uses the steady clock so the reported duration is not affected by wall-clock changes. It spans
  // every attempt and the sleeps between them.
  const auto start = std::chrono::steady_clock::now();
  model_download::Request request;
  request.url = url;
  request.partial_path = partial;
  request.policy = model_download::Policy::Resumable;
  // An empty Sleeper in the configuration falls back to the real sleep, so the download never
  // receives an empty function.
  request.sleep = config.sleep ? config.sleep : Sleeper(&sleep_for);
  request.http = http_options(config);
  // Retry-After waits are capped by the read timeout of these same HTTP options.
  request.retry_after_cap = retry_after_cap(request.http);
  std::expected<model_download::Verified, model_download::Failure> downloaded =
      model_download::download_verified(request, file.digest);
  if (!downloaded) return std::unexpected(load_error(config, downloaded.error(), url, file, dir, misplaced));
  const auto duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // The rename happens only after download_verified matched the pinned digest, so a file placed
  // here has passed verification.
  std::error_code renamed;
  std::filesystem::rename(partial, destination, renamed);
  if (renamed) return std::unexpected(cache_io_at(destination, renamed));
  // The parent directory is synced after the rename so that the new directory entry is durable,
  // not only the file's bytes.
  if (auto synced = fsync_parent_dir(destination); !synced) return std::unexpected(synced.error());
  return DefaultEmbedderDownload{file.name,           url, downloaded->bytes, downloaded->sha256,
                                 destination.string(), duration_ms};
}

// One file: the cache, else the hub snapshot, else the download.
std::expected<EmbedderEvent, EmbedderLoadError> obtain_file(const LoaderConfig& config, const PinnedFile& file,
                                                            const std::filesystem::path& dir) {
  const std::filesystem::path destination = dir / file.name;
  // A first look without the lock: a matching file is a hit with no locking at all. A missing path
  // or a non-regular one yields no digest.
  std::expected<std::optional<std::string>, EmbedderLoadError> cached = regular_file_sha(destination);
  if (!cached) return std::unexpected(cached.error());
  if (*cached == file.digest) return cache_hit(file, destination);
  std::vector<MisplacedFile> misplaced;
  // A regular file with another digest is recorded for the offline help and left where it is; a
  // later verified download replaces it.
  if (*cached) misplaced.push_back(MisplacedFile{destination, file.digest, **cached});
  // The hub's snapshot is consulted only when a hub home can be determined from hf_home or the
  // environment. A snapshot that is placed with the right digest counts as a cache hit at the
  // destination.
  if (std::optional<std::filesystem::path> home = hub_home(config.hf_home, config.environment)) {
    std::filesystem::path snapshot = hub_snapshot_path(*home, config.model_id, config.revision, file.name);
    std::expected<HubSnapshotOutcome, EmbedderLoadError> hub =
        place_from_hub_snapshot(snapshot, file.digest, destination);
    if (!hub) return std::unexpected(hub.error());
    if (hub->placed) return cache_hit(file, destination);
    // A snapshot with the wrong digest is remembered like a misplaced cache file, so the offline
    // help names both places.
    if (hub->mismatched_digest) misplaced.push_back(MisplacedFile{snapshot, file.digest, *hub->mismatched_digest});
  }
  return fetch_under_lock(config, file, dir, misplaced);
}

// A function-local static, so the mutex is constructed on first use, thread-safely; pinned_model
// and the override setter lock this same mutex.
std::mutex& pinned_override_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Function-local so it is initialised on first use; it must only be read or written while
// pinned_override_mutex() is held.
std::optional<PinnedModel>& pinned_override() {
  static std::optional<PinnedModel> model;
  return model;
}

}  // namespace

PinnedModel pinned_model() {
  std::lock_guard<std::mutex> lock(pinned_override_mutex());
  // Without an override, the default-constructed PinnedModel carries the compiled-in constants. A
  // copy is returned, so a later override does not change what a caller already holds.
  return pinned_override().value_or(PinnedModel{});
}

void override_pinned_model_for_tests(std::optional<PinnedModel> model) {
  std::lock_guard<std::mutex> lock(pinned_override_mutex());
  pinned_override() = std::move(model);
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::chrono::milliseconds retry_after_cap(const http::GetOptions& options) {
  // A zero or negative read timeout means none and gives a 60 000 ms cap.
  return options.read_timeout.count() > 0 ? options.read_timeout : std::chrono::milliseconds(60000);
}

bool refused_access(const http::HttpError& error) {
  // Only errors of kind Status count; a 401 or 403 reported any other way stays a network failure.
  return error.kind == http::HttpError::Kind::Status && (error.status == 401 || error.status == 403);
}

std::string stall_advice() {
  return " (on a slow link, " + std::string(kMinRateVariable) + " lowers the floor rate and " + kReadTimeoutVariable +
         " lengthens its window)";
}

namespace {

// One or more ASCII digits with an optional leading "+", no overflow.
std::optional<uint64_t> parse_count(std::string_view digits) {
  // A lone "+" is empty after the sign and so rejected; "-5", " 5" and "5s" fail the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The overflow check comes before multiplying. With count 1844674407370955161 and digit 6,
    // (max - 6) / 10 is 1844674407370955160, so "18446744073709551616" is rejected; with digit 5
    // the bound is 1844674407370955161 and the maximum itself is accepted.
    if (count > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  return count;
}

void warn_invalid(const char* name, std::string_view value, const std::string& fallback, std::string* warning) {
  // A null warning pointer makes the fallback silent.
  if (warning == nullptr) return;
  *warning = "korvane-embedder: invalid value for " + std::string(name) + " (" + quote_escaped(value) +
             "); falling back to default " + fallback + "\n";
}

}  // namespace

std::chrono::seconds parse_secs_or_default(const char* name, std::optional<std::string_view> value,
                                           std::chrono::seconds fallback, std::string* warning) {
  if (!value) return fallback;
  // Every unsigned 64-bit count is valid; past what std::chrono::seconds holds (a signed
  // 64-bit count, some 292 billion years) it saturates: in effect, no limit.
  if (const std::optional<uint64_t> seconds = parse_count(*value)) {
    // kLongest is the largest positive count of std::chrono::seconds. Clamping to it first keeps a
    // value such as 2^64 - 1 from wrapping to a negative duration in the cast.
    constexpr auto kLongest = static_cast<uint64_t>(std::chrono::seconds::max().count());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*seconds, kLongest)));
  }
  // The warning names the fallback with a unit, for example "120s".
  warn_invalid(name, *value, std::to_string(fallback.count()) + "s", warning);
  return fallback;
}

uint64_t parse_count_or_default(const char* name, std::optional<std::string_view> value, uint64_t fallback,
                                std::string* warning) {
  if (!value) return fallback;
  if (const std::optional<uint64_t> count = parse_count(*value)) return *count;
  // The same warning as for seconds, but the fallback is shown as a bare number.
  warn_invalid(name, *value, std::to_string(fallback), warning);
  return fallback;
}

http::GetOptions transfer_options(const FetchSettings& settings, int max_redirects,
                                  std::optional<http::ScopedHeader> scoped_header, std::function<bool()> cancelled,
                                  process::Environment environment) {
  http::GetOptions options;
  // Seconds are converted to milliseconds with saturation, so a huge number of seconds yields the
  // largest millisecond count rather than an overflow.
  options.connect_timeout = time::saturating_duration_cast<std::chrono::milliseconds>(settings.connect_timeout);
  options.read_timeout = time::saturating_duration_cast<std::chrono::milliseconds>(settings.read_timeout);
  options.min_bytes_per_second = settings.min_bytes_per_second;
  options.max_redirects = max_redirects;
  options.scoped_header = std::move(scoped_header);
  options.cancelled = std::move(cancelled);
  options.environment = std::move(environment);
  return options;
}

http::GetOptions http_options(const LoaderConfig& config) {
  // Allows at most 3 redirects. bearer_header yields no header when there is no token or the
  // endpoint has no origin.
  return transfer_options(config, 3,
                          model_download::bearer_header(config.hf_token, config.endpoint, config.allow_insecure_loopback),
                          config.cancelled, config.environment);
}

std::chrono::seconds parse_secs_env_or_default(const process::Environment& environment, const char* name,
                                               std::chrono::seconds fallback) {
  std::string warning;
  // An unset variable gives an empty optional, which parse_secs_or_default turns into the fallback
  // without a warning.
  std::optional<std::string> value = environment.text(name);
  std::chrono::seconds parsed = parse_secs_or_default(name, value, fallback, &warning);
  // The warning line is printed at most once per variable.
  if (!warning.empty()) std::fputs(warning.c_str(), stderr);
  return parsed;
}

FetchSettings fetch_settings_from_env(const process::Environment& environment) {
  // The defaults come from FetchSettings' member initialisers, so they live in one place.
  const FetchSettings defaults;
  FetchSettings settings;
  // Each time variable prints its own warning through parse_secs_env_or_default, in the order
  // lock, connect, read.
  settings.lock_timeout = parse_secs_env_or_default(environment, kLockTimeoutVariable, defaults.lock_timeout);
  settings.connect_timeout = parse_secs_env_or_default(environment, kConnectTimeoutVariable, defaults.connect_timeout);
  settings.read_timeout = parse_secs_env_or_default(environment, kReadTimeoutVariable, defaults.read_timeout);
  std::string warning;
  // The rate uses its own warning string, so a malformed rate adds a separate line after any time
  // warnings.
  settings.min_bytes_per_second = parse_count_or_default(kMinRateVariable, environment.text(kMinRateVariable),
                                                         defaults.min_bytes_per_second, &warning);
  if (!warning.empty()) std::fputs(warning.c_str(), stderr);
  return settings;
}

std::expected<LoaderConfig, EmbedderLoadError> default_loader_config(const process::Environment& environment) {
  // The platform cache directory is the only thing that can make the default configuration fail.
  std::optional<std::filesystem::path> cache = fs::user_cache_dir(environment);
  if (!cache) {
    return std::unexpected(EmbedderLoadError::cache_io(
        "<platform cache directory>", IoError::custom(std::errc::no_such_file_or_directory,
                                                      "platform cache dir unavailable")));
  }
  LoaderConfig config;
  // The pinned model is read once under its lock; an override installed afterwards does not affect
  // this configuration.
  PinnedModel model = pinned_model();
  config.endpoint = std::move(model.endpoint);
  config.model_id = std::move(model.model_id);
  config.revision = std::move(model.revision);
  config.config_sha256 = std::move(model.config_sha256);
  config.tokenizer_sha256 = std::move(model.tokenizer_sha256);
  config.weights_sha256 = std::move(model.weights_sha256);
  config.cache_root = *cache;
  // Assigns only the FetchSettings base part, leaving the model, endpoint and cache root set above
  // untouched.
  static_cast<FetchSettings&>(config) = fetch_settings_from_env(environment);
  // An unset HF_TOKEN leaves hf_token empty, so no Authorization header is sent.
  config.hf_token = environment.text("HF_TOKEN");
  config.environment = environment;
  return config;
}

LoadResult load_pinned_default_embedder(const process::Environment& environment, std::function<bool()> cancelled) {
  std::expected<LoaderConfig, EmbedderLoadError> config = default_loader_config(environment);
  if (!config) return std::unexpected(config.error());
  // The cancellation callback is attached after the configuration is built, since
  // default_loader_config has no parameter for it.
  config->cancelled = std::move(cancelled);
  return load_with_config_internal(std::move(*config));
}

LoadResult load_with_config_internal(LoaderConfig config) {
  const std::filesystem::path dir = model_dir(config);
  std::error_code created;
  // An existing directory is not an error; the error code is set only when creation fails.
  std::filesystem::create_directories(dir, created);
  if (created) return std::unexpected(cache_io_at(dir, created));
  // The order config, tokenizer, weights must match the paths array below, since both are indexed
  // by the same i.
  const PinnedFile files[] = {{"config.json", config.config_sha256},
                              {"tokenizer.json", config.tokenizer_sha256},
                              {"model.safetensors", config.weights_sha256}};
  LoadedWeights loaded;
  std::filesystem::path* paths[] = {&loaded.config_path, &loaded.tokenizer_path, &loaded.weights_path};
  // The first failing file ends the load. Files already obtained stay in the cache, so a later
  // load finds them as hits.
  for (size_t i = 0; i < 3; ++i) {
    std::expected<EmbedderEvent, EmbedderLoadError> event = obtain_file(config, files[i], dir);
    if (!event) return std::unexpected(event.error());
    // Only download events add to downloaded_bytes; cache and snapshot hits add nothing.
    if (const auto* download = std::get_if<DefaultEmbedderDownload>(&*event)) {
      loaded.downloaded_bytes = saturating_add(loaded.downloaded_bytes, download->bytes);
    }
    *paths[i] = dir / files[i].name;
    loaded.events.push_back(std::move(*event));
  }
  return loaded;
}

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  return digest::sha256_file_hex(path);
}

std::expected<std::optional<std::string>, EmbedderLoadError> regular_file_sha(const std::filesystem::path& path) {
  struct stat info{};
  // stat follows links. Any stat failure, not only a missing file, and any non-regular file yield
  // no digest rather than an error.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::optional<std::string>();
  std::expected<std::string, std::error_code> actual = digest::sha256_file_hex(path);
  if (!actual) return std::unexpected(cache_io_at(path, actual.error()));
  return std::optional<std::string>(std::move(*actual));
}

std::expected<bool, EmbedderLoadError> file_matches_sha(const std::filesystem::path& path, std::string_view expected) {
  std::expected<std::optional<std::string>, EmbedderLoadError> actual = regular_file_sha(path);
  if (!actual) return std::unexpected(actual.error());
  // An empty optional compares unequal to any digest, so a missing file gives false.
  return *actual == expected;
}

std::expected<void, EmbedderLoadError> fsync_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, and nothing is synced.
  if (parent.empty()) return {};
  if (std::error_code error = fs::sync_dir(parent)) return std::unexpected(cache_io_at(parent, error));
  return {};
}

std::string model_dir_prefix(std::string_view model_id, std::string_view revision) {
  std::string key(model_id);
  key += '@';
  key += revision;
  // For model id "a/b" and revision "r", the hashed key is "a/b@r"; its first 12 hex digits (48
  // bits) name the directory.
  return digest::sha256_hex(key).substr(0, 12);
}

const std::string& model_sha_prefix() {
  // Computed once, thread-safely, on first use and then reused for the life of the process.
  static const std::string prefix = model_dir_prefix(kModelId, kRevision);
  return prefix;
}

std::filesystem::path model_dir(const LoaderConfig& config) {
  // The pinned model reuses the cached prefix; any other model id or revision hashes its own.
  std::string prefix = config.model_id == kModelId && config.revision == kRevision
                           ? model_sha_prefix()
                           : model_dir_prefix(config.model_id, config.revision);
  return config.cache_root / "korvane" / "embedders" / prefix;
}

}  // namespace korvane::loader
