#include "engine/erasure/telemetry_file_redaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fs/dir_sync.h"
#include "platform/fs/regular_file.h"

namespace korvane {

namespace {

constexpr size_t kChunk = size_t{1} << 20;

using Failure = std::unexpected<RedactionIoError>;

// Nothing at the path (ENOTDIR: a folder on the way is gone, a file in its place) is "not
// found"; any other error is a failure of the redaction.
Failure io_failure(int error_number) {
  const bool gone = error_number == ENOENT || error_number == ENOTDIR;
  return Failure(RedactionIoError{gone, false, std::strerror(error_number)});
}

// A failure that is about something other than the sink itself (never "not found").
Failure step_failure(std::string what, int error_number) {
  return Failure(RedactionIoError{false, false, std::move(what) + ": " + std::strerror(error_number)});
}

Failure refusal_failure(const fs::RegularFileRefusal& refusal) {
  if (refusal.error != 0) return io_failure(refusal.error);
  return Failure(RedactionIoError{false, true,
                                  "it is now " + std::string(fs::file_type_words(refusal.type)) +
                                      ", not a regular file, so telemetry is no longer written to it; an empty "
                                      "regular file at this path settles what is owed"});
}

std::string folder_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Whether the file's first `size` bytes hold any of the patterns, read in pieces.
std::expected<bool, int> holds_any(int fd, off_t size, const text::BytePatterns& patterns) {
  const size_t keep = patterns.longest() - 1;  // an occurrence may straddle two pieces
  std::string buffer(kChunk + keep, '\0');
  size_t carried = 0;
  off_t offset = 0;
  while (offset < size) {
    const auto want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), size - offset));
    auto got = fs::read_at(fd, buffer.data() + carried, want, offset);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;  // cut shorter meanwhile
    const size_t filled = carried + *got;
    if (patterns.first_end(std::string_view(buffer.data(), filled))) return true;
    carried = std::min(keep, filled);
    std::memmove(buffer.data(), buffer.data() + filled - carried, carried);
    offset += static_cast<off_t>(*got);
  }
  return false;
}

// The temporary file of one redaction, removed unless it was renamed over the sink.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, process::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), fd_(std::move(other.fd_)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void renamed() { path_.clear(); }

 private:
  std::string path_;
  process::UniqueFd fd_;
};

std::expected<TemporaryFile, RedactionIoError> create_temporary(const std::string& sink_path) {
  const std::string temp = redaction_temp_path(sink_path);
  const auto cannot = [&](int error) {
    if (error == EACCES || error == EPERM || error == EROFS) {
      return Failure(RedactionIoError{
          false, false,
          "the engine cannot create " + temp + " in the folder " + folder_of(sink_path) + " (" +
              std::strerror(error) +
              "): to redact a telemetry file it writes the redacted copy to that file beside it and renames it "
              "over the original, so it needs permission to create, rename and remove files in that folder"});
    }
    return step_failure("could not create " + temp, error);
  };
  // Whatever stands at that name (left by a crash, or planted there) goes first.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return cannot(errno);
  int fd;
  do {
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return cannot(errno);
  return TemporaryFile(temp, process::UniqueFd(fd));
}

// Writes the redacted form of the sink to the temporary file, following the sink while
// another writer appends to it (up to 8 re-reads; a sink cut shorter is read again from
// its start). True when anything was redacted.
std::expected<bool, RedactionIoError> write_redacted(const fs::OpenedFile& source, const TemporaryFile& temp,
                                                     const TelemetryLineRedaction& lines,
                                                     const std::string& sink_path) {
  std::string buffer(kChunk, '\0');
  std::string pending;  // the line being read
  std::string out;
  bool changed = false;
  const auto put = [&](std::string_view redacted_lines) -> std::expected<void, RedactionIoError> {
    out.clear();
    changed |= lines.redact(redacted_lines, out);
    const fs::WriteOutcome written = fs::write_fully(temp.fd(), out);
    if (written.error != 0) return step_failure("could not write " + temp.path(), written.error);
    return {};
  };
  off_t limit = source.status.st_size;
  off_t offset = 0;
  for (int rereads = 0;; ++rereads) {
    while (offset < limit) {
      const auto want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), limit - offset));
      auto got = fs::read_at(source.fd.get(), buffer.data(), want, offset);
      if (!got) return io_failure(got.error());
      if (*got == 0) break;
      offset += static_cast<off_t>(*got);
      pending.append(buffer.data(), *got);
      const size_t complete = pending.rfind('\n');
      if (complete == std::string::npos) continue;
      if (auto ok = put(std::string_view(pending).substr(0, complete + 1)); !ok) return std::unexpected(ok.error());
      pending.erase(0, complete + 1);
    }
    struct stat now {};
    if (::fstat(source.fd.get(), &now) != 0) return io_failure(errno);
    if (now.st_size == offset) break;
    if (rereads == kSinkRereads) {
      return Failure(RedactionIoError{
          false, false, "telemetry sink " + sink_path + " is being appended to faster than it can be redacted"});
    }
    if (now.st_size < offset) {  // cut shorter under the redaction: read again from the start
      if (::ftruncate(temp.fd(), 0) != 0 || ::lseek(temp.fd(), 0, SEEK_SET) != 0) {
        return step_failure("could not write " + temp.path(), errno);
      }
      offset = 0;
      pending.clear();
      changed = false;
    }
    limit = now.st_size;
  }
  if (!pending.empty()) {
    if (auto ok = put(pending); !ok) return std::unexpected(ok.error());
  }
  return changed;
}

// Gives the temporary file the sink's owner and mode; false when the owner could not be
// given (a process may give files only to itself and its own groups).
std::expected<bool, RedactionIoError> take_owner_and_mode(const TemporaryFile& temp, const struct stat& original) {
  struct stat mine {};
  if (::fstat(temp.fd(), &mine) != 0) return step_failure("could not read the status of " + temp.path(), errno);
  bool owner_kept = true;
  if (mine.st_uid != original.st_uid || mine.st_gid != original.st_gid) {
    owner_kept = ::fchown(temp.fd(), original.st_uid, original.st_gid) == 0;
  }
  // After the owner: a change of owner may clear mode bits.
  if (::fchmod(temp.fd(), original.st_mode & 07777) != 0) {
    return step_failure("could not give " + temp.path() + " the mode of the original", errno);
  }
  return owner_kept;
}

// Copies the temporary file over the sink's own bytes (the file keeps its inode, so every
// hard link sees the redaction, and its owner), then cuts it to length and syncs it.
std::expected<void, RedactionIoError> overwrite_in_place(const std::string& sink_path, const fs::OpenedFile& target,
                                                         const TemporaryFile& temp) {
  std::string buffer(kChunk, '\0');
  off_t offset = 0;
  if (::lseek(target.fd.get(), 0, SEEK_SET) != 0) return io_failure(errno);
  while (true) {
    auto got = fs::read_at(temp.fd(), buffer.data(), buffer.size(), offset);
    if (!got) return step_failure("could not read " + temp.path(), got.error());
    if (*got == 0) break;
    const fs::WriteOutcome written = fs::write_fully(target.fd.get(), std::string_view(buffer.data(), *got));
    if (written.error != 0) return step_failure("could not overwrite " + sink_path + " in place", written.error);
    offset += static_cast<off_t>(*got);
  }
  if (::ftruncate(target.fd.get(), offset) != 0) return step_failure("could not cut " + sink_path + " to length", errno);
  if (auto synced = fs::sync_fd(target.fd.get())) return step_failure("could not sync " + sink_path, synced.value());
  return {};
}

}  // namespace

std::string redaction_temp_path(const std::string& sink_path) {
  std::filesystem::path path(sink_path);
  if (!path.has_filename()) return (path / ".redact.tmp").string();
  path += ".redact.tmp";
  return path.string();
}

std::expected<void, RedactionIoError> redact_sink_file(const std::string& sink_path, const ErasedIdSet& erased) {
  const TelemetryLineRedaction lines(erased);
  if (lines.patterns().empty()) return {};
  for (int attempt = 0;; ++attempt) {
    auto source = fs::open_regular_file(sink_path, O_RDONLY);
    if (!source) return refusal_failure(source.error());
    auto holds = holds_any(source->fd.get(), source->status.st_size, lines.patterns());
    if (!holds) return io_failure(holds.error());
    if (!*holds) return {};

    auto temp = create_temporary(sink_path);
    if (!temp) return std::unexpected(temp.error());
    auto changed = write_redacted(*source, *temp, lines, sink_path);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return {};  // the ids stand only where no record lists them
    if (auto synced = fs::sync_fd(temp->fd())) return step_failure("could not sync " + temp->path(), synced.value());
    auto owner_kept = take_owner_and_mode(*temp, source->status);
    if (!owner_kept) return std::unexpected(owner_kept.error());

    // The file read must still be the one at the path: one that took its place meanwhile
    // (a rotation) is read in turn.
    const fs::FileIdentity identity = fs::identity_of(source->status);
    const auto replaced = [&] {
      return Failure(RedactionIoError{false, false,
                                      "telemetry sink " + sink_path + " kept being replaced while it was redacted"});
    };
    struct stat now {};
    if (::stat(sink_path.c_str(), &now) != 0 || fs::identity_of(now) != identity) {
      if (attempt < kSinkRereads) continue;
      return replaced();
    }
    if (source->status.st_nlink > 1 || !*owner_kept) {
      auto target = fs::open_regular_file(sink_path, O_WRONLY);
      if (target && fs::identity_of(target->status) != identity) {
        if (attempt < kSinkRereads) continue;
        return replaced();
      }
      if (target) return overwrite_in_place(sink_path, *target, *temp);
      // Not writable by this process: a file with other names stays owed; one without is
      // replaced all the same, owned by this process.
      if (source->status.st_nlink > 1) {
        if (target.error().error == 0) return refusal_failure(target.error());
        return step_failure("it has other hard links, so it is redacted in place, but it cannot be written",
                            target.error().error);
      }
    }
    if (::rename(temp->path().c_str(), sink_path.c_str()) != 0) {
      return step_failure("could not rename " + temp->path() + " over it", errno);
    }
    temp->renamed();
    if (auto synced = fs::sync_dir(folder_of(sink_path))) {
      return step_failure("it was redacted, but its folder " + folder_of(sink_path) + " could not be synced",
                          synced.value());
    }
    return {};
  }
}

}  // namespace korvane
