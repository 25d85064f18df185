/*
 * Makes sure the cross-encoder's three pinned files are present and valid in a per-model cache
 * directory, downloading any whose digest does not match. fetch_files creates the directory,
 * checks each file without a lock and calls download_under_lock for a file that fails; that
 * function takes the directory's lock, checks again, downloads into "<name>.partial" under the
 * whole-file policy, verifies the digest and renames the partial file into place.
 * default_fetch_config builds the configuration from the environment and from a process-wide
 * endpoint override that tests set under a mutex.
 */
#include "embedder/reranker_files.h"

#include <mutex>

#include "embedder-api/embedder_error.h"
#include "embedder/model_download.h"
#include "platform/fs/deadline_lock.h"
#include "platform/fs/user_dirs.h"
#include "platform/time/deadline.h"

namespace korvane::reranker_files {
namespace {

RerankerLoadError cache_io_at(const std::filesystem::path& path, std::error_code error) {
  return RerankerLoadError::CacheIo{path.string(), IoError::from_code(error)};
}

// Reads the error's CacheIo alternative; the errors passed here come from
// loader::file_matches_sha.
RerankerLoadError cache_io_at(const EmbedderLoadError& error) {
  const auto* io = error.as<EmbedderLoadError::CacheIo>();
  return RerankerLoadError::CacheIo{io->path, io->source};
}

// Allocated on first use and never deleted, so this mutex and the override below are never
// destroyed, even at process exit.
std::mutex& endpoint_override_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::optional<std::string>& endpoint_override() {
  static auto* endpoint = new std::optional<std::string>();
  return *endpoint;
}

// What to do when the hub cannot be reached: where the files are looked for, and which.
std::string offline_help(const FetchConfig& config, const std::filesystem::path& dir) {
  return "The model files could not be fetched from " + config.endpoint + "; they are looked for in " +
         quote_escaped(dir.string()) +
         ": for offline use, place config.json, tokenizer.json and model.safetensors of " + config.model_id +
         " at revision " + config.revision +
         " there (they are checked against pinned SHA-256 digests; KORVANE_RERANKER_CACHE moves the cache root)";
}

// The load error of a download that failed for good.
RerankerLoadError load_error(const FetchConfig& config, const model_download::Failure& failure,
                             const std::string& url, const char* name, const std::string& digest,
                             const std::filesystem::path& dir) {
  using Kind = model_download::Failure::Kind;
  // CacheIo and Cancelled map directly, a mismatch keeps both digests and the URL, and a network
  // error that loader::refused_access accepts becomes AccessRefused; every other network error and
  // BadRange fall through to Network.
  switch (failure.kind) {
    case Kind::CacheIo:
      return RerankerLoadError::CacheIo{failure.path, failure.io};
    case Kind::Cancelled:
      return RerankerLoadError::Interrupted{};
    case Kind::Mismatch:
      return RerankerLoadError::ChecksumMismatch{name, digest, failure.actual, url, failure.message};
    case Kind::Network:
      if (loader::refused_access(failure.http)) {
        return RerankerLoadError::AccessRefused{url, failure.http.status, config.hf_token.has_value(), config.model_id};
      }
      break;
    case Kind::BadRange:
      break;
  }
  // The stall advice is appended only when the last attempt stalled; the help names the directory
  // and the files to place there.
  return RerankerLoadError::Network{failure.message + (failure.http.stalled ? loader::stall_advice() : ""),
                                    offline_help(config, dir)};
}

std::expected<void, RerankerLoadError> download_under_lock(const FetchConfig& config, const char* name,
                                                           const std::string& digest,
                                                           const std::filesystem::path& dir) {
  const std::filesystem::path destination = dir / name;
  const std::filesystem::path lock_path = dir / ".lock";
  // Polls every 25 ms until lock_timeout has passed; cancellation becomes Interrupted, a timeout
  // LockTimeout, and anything else CacheIo at the lock path. The one ".lock" serves all three
  // files of the directory.
  std::expected<fs::HeldLock, fs::LockFailure> lock = fs::lock_with_deadline(
      lock_path, time::deadline_after(config.lock_timeout), std::chrono::milliseconds(25), config.cancelled);
  if (!lock) {
    if (lock.error().kind == fs::LockFailure::Kind::Cancelled) {
      return std::unexpected(RerankerLoadError::Interrupted{});
    }
    if (lock.error().kind == fs::LockFailure::Kind::TimedOut) {
      return std::unexpected(
          RerankerLoadError::LockTimeout{lock_path.string(), static_cast<uint64_t>(config.lock_timeout.count())});
    }
    return std::unexpected(cache_io_at(lock_path, lock.error().error));
  }
  // Checked again under the lock: another holder of the lock may have finished this file
  // meanwhile, and then nothing is downloaded.
  std::expected<bool, EmbedderLoadError> valid = loader::file_matches_sha(destination, digest);
  if (!valid) return std::unexpected(cache_io_at(valid.error()));
  if (*valid) return {};

  const std::filesystem::path partial = dir / (std::string(name) + ".partial");
  model_download::Request request;
  // E.g. endpoint E and file config.json give "E/<model_id>/resolve/<revision>/config.json".
  request.url = config.endpoint + "/" + config.model_id + "/resolve/" + config.revision + "/" + name;
  request.partial_path = partial;
  request.policy = model_download::Policy::WholeFileOnly;
  // An empty config.sleep falls back to loader::sleep_for.
  request.sleep = config.sleep ? config.sleep : loader::Sleeper(&loader::sleep_for);
  request.http = loader::transfer_options(
      config, 5, model_download::bearer_header(config.hf_token, config.endpoint, config.allow_insecure_loopback),
      config.cancelled, config.environment);
  request.retry_after_cap = loader::retry_after_cap(request.http);
  std::expected<model_download::Verified, model_download::Failure> downloaded =
      model_download::download_verified(request, digest);
  if (!downloaded) return std::unexpected(load_error(config, downloaded.error(), request.url, name, digest, dir));
  std::error_code renamed;
  // The destination is replaced only after download_verified has matched the digest; if the rename
  // fails, the partial file is left where it is and CacheIo names the destination.
  std::filesystem::rename(partial, destination, renamed);
  if (renamed) return std::unexpected(cache_io_at(destination, renamed));
  return {};
}

}  // namespace

// A set KORVANE_RERANKER_CACHE is used verbatim, so an empty value yields an empty path; only when
// it is unset is the platform's cache directory used.
std::expected<std::filesystem::path, RerankerLoadError> cache_root_from_env(const process::Environment& environment) {
  if (const std::optional<std::string_view> value = environment.get(kCacheVariable)) {
    return std::filesystem::path(*value);
  }
  std::optional<std::filesystem::path> cache = fs::user_cache_dir(environment);
  if (!cache) return std::unexpected(RerankerLoadError::CacheDirUnavailable{});
  return *cache;
}

std::expected<FetchConfig, RerankerLoadError> default_fetch_config(const process::Environment& environment) {
  std::expected<std::filesystem::path, RerankerLoadError> root = cache_root_from_env(environment);
  if (!root) return std::unexpected(root.error());
  FetchConfig config;
  config.cache_root = *root;
  {
    // The override replaces the default endpoint only when one is set; it is read under the same
    // mutex that override_endpoint_for_tests writes under.
    std::lock_guard lock(endpoint_override_mutex());
    if (endpoint_override()) config.endpoint = *endpoint_override();
  }
  // Assigning through the base reference replaces only the FetchSettings fields, leaving the
  // endpoint and cache root set above untouched.
  static_cast<loader::FetchSettings&>(config) = loader::fetch_settings_from_env(environment);
  config.hf_token = environment.text("HF_TOKEN");
  config.environment = environment;
  return config;
}

void override_endpoint_for_tests(std::optional<std::string> endpoint) {
  std::lock_guard lock(endpoint_override_mutex());
  endpoint_override() = std::move(endpoint);
}

std::filesystem::path model_dir(const FetchConfig& config) {
  return config.cache_root / "korvane" / "reranker" / loader::model_dir_prefix(config.model_id, config.revision);
}

std::expected<RerankerFiles, RerankerLoadError> fetch_files(const FetchConfig& config) {
  const std::filesystem::path dir = model_dir(config);
  std::error_code created;
  // An existing directory is not an error for create_directories, so repeated fetches pass here.
  std::filesystem::create_directories(dir, created);
  if (created) return std::unexpected(cache_io_at(dir, created));
  const std::pair<const char*, const std::string*> files[] = {{"config.json", &config.config_sha256},
                                                              {"tokenizer.json", &config.tokenizer_sha256},
                                                              {"model.safetensors", &config.weights_sha256}};
  // Files are handled in this order and the first failure ends the fetch; files already made valid
  // stay in the cache. The unlocked check spares the lock whenever a file is already valid.
  for (const auto& [name, digest] : files) {
    std::expected<bool, EmbedderLoadError> cached = loader::file_matches_sha(dir / name, *digest);
    if (!cached) return std::unexpected(cache_io_at(cached.error()));
    if (*cached) continue;
    if (auto fetched = download_under_lock(config, name, *digest, dir); !fetched) {
      return std::unexpected(fetched.error());
    }
  }
  // Reached only when all three files have matched their digests.
  return RerankerFiles{dir / "config.json", dir / "tokenizer.json", dir / "model.safetensors"};
}

}  // namespace korvane::reranker_files
