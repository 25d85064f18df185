/*
 * Places a model file into the cache from the model hub's own snapshot directory.
 * `place_from_hub_snapshot` first hashes the snapshot file, and only a digest match goes further.
 * `reserve_temp` then either hard-links the snapshot to a fresh temporary name beside the
 * destination or creates that name as a new empty file, which `copy_into` fills. `verify_temp`
 * re-hashes the temporary entry, and it is renamed over the destination before the parent
 * directory is synced. `TempEntryGuard` removes the temporary entry on every failure between
 * reservation and rename. Temporary names come from one process-wide atomic counter.
 */
#include "embedder/hub_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "embedder/loader.h"
#include "platform/fs/dir_sync.h"
#include "platform/fs/user_dirs.h"

namespace korvane::loader {
namespace {

// Shared by all threads. `fetch_add` gives each temporary name a distinct sequence number within
// the process, and the pid in the name separates processes.
std::atomic<uint64_t> hub_temp_seq{0};

IoError errno_error() { return IoError::from_code({errno, std::generic_category()}); }

EmbedderLoadError cache_io_errno(const std::filesystem::path& path) {
  return EmbedderLoadError::cache_io(path.string(), errno_error());
}

// Removes the temporary entry unless dismissed; a failure to remove is ignored.
class TempEntryGuard {
 public:
  explicit TempEntryGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempEntryGuard(const TempEntryGuard&) = delete;
  TempEntryGuard& operator=(const TempEntryGuard&) = delete;
  ~TempEntryGuard() {
    // The result of `unlink` is ignored. The guard covers every early return in
    // `place_from_hub_snapshot` after the reservation.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void dismiss() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Swapping means a descriptor this object already held is closed only when `other` is destroyed,
  // not here.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A reserved temporary name: a hard link already made, or a new empty file (open).
struct TempReservation {
  std::filesystem::path path;
  bool is_link = false;
  Fd file;
};

std::expected<TempReservation, EmbedderLoadError> reserve_temp(const std::optional<std::filesystem::path>& link_source,
                                                               const std::filesystem::path& destination) {
  std::filesystem::path name;
  // At most 16 names are tried. Only EEXIST (a name collision) moves on to another name; any other
  // error ends the reservation.
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = next_hub_temp_path(destination);
    if (link_source) {
      if (::link(link_source->c_str(), name.c_str()) == 0) return TempReservation{name, true, Fd()};
      // A link failure other than EEXIST falls through to creating an empty file under the same
      // name, so the caller takes the copy path instead.
      if (errno == EEXIST) continue;
    }
    // With O_EXCL the call fails if the name already exists, so an entry made by another writer is
    // never reused or truncated.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempReservation{name, false, Fd(fd)};
    if (errno == EEXIST) continue;
    return std::unexpected(cache_io_errno(name));
  }
  // Reports the last name tried.
  return std::unexpected(EmbedderLoadError::cache_io(
      name.string(),
      IoError::custom(std::errc::file_exists, "no unused temporary name available for the cache entry")));
}

std::expected<void, EmbedderLoadError> copy_into(const std::filesystem::path& snapshot, const TempReservation& temp) {
  Fd source(::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(cache_io_errno(snapshot));
  std::vector<char> block(65536);
  for (;;) {
    ssize_t got = ::read(source.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(cache_io_errno(temp.path));
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      // Loops until the whole chunk is written, since `write` may accept fewer bytes than asked.
      ssize_t wrote = ::write(temp.file.get(), block.data() + done, static_cast<size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return std::unexpected(cache_io_errno(temp.path));
      done += wrote;
    }
  }
  // Synced before verification and rename, so the bytes are on disk before the destination name
  // can point at them.
  if (std::error_code error = fs::sync_fd(temp.file.get())) {
    return std::unexpected(EmbedderLoadError::cache_io(temp.path.string(), IoError::from_code(error)));
  }
  return {};
}

// A mismatch names the snapshot file the bytes came from: the temporary entry is removed.
std::expected<void, EmbedderLoadError> verify_temp(const std::filesystem::path& temp, std::string_view digest,
                                                   const std::filesystem::path& snapshot) {
  struct stat info{};
  // `lstat` does not follow symlinks, so a symlink at the temporary name fails the regular-file
  // check below.
  if (::lstat(temp.c_str(), &info) != 0) return std::unexpected(cache_io_errno(temp));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(EmbedderLoadError::cache_io(
        temp.string(), IoError::custom(std::errc::invalid_argument, "materialized cache entry is not a regular file")));
  }
  std::expected<std::string, std::error_code> actual = sha256_file(temp);
  if (!actual) return std::unexpected(EmbedderLoadError::cache_io(temp.string(), IoError::from_code(actual.error())));
  // For a hard link this hashes the same inode as the snapshot, which guards against the snapshot
  // changing after its first hash.
  if (*actual != digest) {
    // The error names the snapshot, not the temporary entry, which the caller's guard removes.
    return std::unexpected(EmbedderLoadError::ChecksumMismatch{snapshot.string(), std::string(digest), *actual, ""});
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> hub_home(const std::optional<std::filesystem::path>& configured,
                                              const process::Environment& environment) {
  if (configured) return configured;
  // HF_HOME is taken as given, even when empty.
  if (const std::optional<std::string_view> value = environment.get("HF_HOME")) return std::filesystem::path(*value);
  std::optional<std::filesystem::path> home = fs::home_dir(environment);
  if (!home) return std::nullopt;
  return *home / ".cache" / "huggingface";
}

std::filesystem::path hub_snapshot_path(const std::filesystem::path& hub_home, std::string_view model_id,
                                        std::string_view revision, std::string_view file) {
  // Each '/' becomes "--". For example, "org/model" gives "models--org--model".
  std::string repo = "models--";
  for (char c : model_id) {
    if (c == '/') {
      repo += "--";
    } else {
      repo += c;
    }
  }
  return hub_home / "hub" / repo / "snapshots" / std::string(revision) / std::string(file);
}

std::filesystem::path next_hub_temp_path(const std::filesystem::path& destination) {
  uint64_t seq = hub_temp_seq.fetch_add(1);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  uint32_t nanos = 0;
  // A clock before the epoch yields 0. Otherwise this is the sub-second part, at most 999999999,
  // which fits the 8 hex digits plus NUL of `nanos_hex`.
  if (since_epoch.count() >= 0) {
    nanos = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                  1000000000);
  }
  char nanos_hex[9];
  std::snprintf(nanos_hex, sizeof nanos_hex, "%08x", nanos);
  // For example, destination /c/model.onnx, pid 4100, seq 3 and nanos 0x1a2b3c4d give
  // /c/.model.onnx.hub-4100-3-1a2b3c4d.tmp, in the same directory so the later rename stays on one
  // filesystem.
  std::string name = std::string(".").append(destination.filename().string()) + ".hub-" + std::to_string(::getpid()) + "-" +
                     std::to_string(seq) + "-" + nanos_hex + ".tmp";
  return destination.parent_path() / name;
}

std::expected<HubSnapshotOutcome, EmbedderLoadError> place_from_hub_snapshot(const std::filesystem::path& snapshot,
                                                                             std::string_view digest,
                                                                             const std::filesystem::path& destination) {
  std::expected<std::optional<std::string>, EmbedderLoadError> found = regular_file_sha(snapshot);
  if (!found) return std::unexpected(found.error());
  // No usable regular file in the snapshot: the outcome is neither placed nor mismatched, and
  // nothing is touched.
  if (!*found) return HubSnapshotOutcome{};
  if (**found != digest) return HubSnapshotOutcome{false, std::move(**found)};
  std::error_code ignored;
  std::optional<std::filesystem::path> link_source;
  // Resolves symlinks so the link targets the underlying file. If this fails, no link source is
  // set and the bytes are copied instead.
  std::filesystem::path canonical = std::filesystem::canonical(snapshot, ignored);
  if (!ignored) link_source = canonical;

  std::expected<TempReservation, EmbedderLoadError> temp = reserve_temp(link_source, destination);
  if (!temp) return std::unexpected(temp.error());
  TempEntryGuard guard(temp->path);
  if (!temp->is_link) {
    if (auto copied = copy_into(snapshot, *temp); !copied) return std::unexpected(copied.error());
  }
  if (auto verified = verify_temp(temp->path, digest, snapshot); !verified) return std::unexpected(verified.error());
  // Replaces the destination in a single rename; until then the destination is left as it was.
  if (::rename(temp->path.c_str(), destination.c_str()) != 0) return std::unexpected(cache_io_errno(destination));
  // After the rename the temporary name no longer exists, so the guard must not unlink it.
  guard.dismiss();
  // Syncs the directory so the rename itself is durable.
  if (auto synced = fsync_parent_dir(destination); !synced) return std::unexpected(synced.error());
  return HubSnapshotOutcome{true, std::nullopt};
}

}  // namespace korvane::loader
