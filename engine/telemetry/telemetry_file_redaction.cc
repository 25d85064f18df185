#include "engine/telemetry/telemetry_file_redaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "engine/telemetry/interrupted_redaction.h"
#include "engine/telemetry/redaction_copy.h"
#include "platform/digest/sha256.h"
#include "platform/fs/dir_sync.h"
#include "platform/fs/regular_file.h"

namespace korvane {

namespace {

using Failure = std::unexpected<RedactionIoError>;

// Nothing at the path (ENOTDIR: a folder on the way is gone, a file in its place) is "not
// found"; any other error is a failure of the redaction.
Failure io_failure(int error_number) {
  const bool gone = error_number == ENOENT || error_number == ENOTDIR;
  return Failure(RedactionIoError{gone, false, std::strerror(error_number)});
}


Failure refusal_failure(const fs::RegularFileRefusal& refusal) {
  if (refusal.error != 0) return io_failure(refusal.error);
  return Failure(RedactionIoError{false, true,
                                  "it is now " + std::string(fs::file_type_words(refusal.type)) +
                                      ", not a regular file, so telemetry is no longer written to it; an empty "
                                      "regular file at this path settles what is owed"});
}

Failure refused_failure(const std::string& what) {
  return Failure(RedactionIoError{false, true,
                                  never_written_words(what) +
                                      ", so it was left as it is; a telemetry file of its own at this path settles "
                                      "what is owed"});
}

Failure replaced_failure(const std::string& path) {
  return Failure(RedactionIoError{false, false, "telemetry sink " + path + " kept being replaced while it was redacted"});
}

Failure lock_failure(int error) {
  if (error == ETIMEDOUT) return Failure(RedactionIoError{false, false, stayed_locked_words(kRewritePatience)});
  return redaction_step_failure("could not lock it", error);
}

Failure redaction_lock_failure(int error) {
  if (error == ETIMEDOUT) {
    return Failure(RedactionIoError{false, false,
                                    "another redaction of it kept it for " +
                                        std::to_string(kRewritePatience.count() / 1000) + " s",
                                    true});
  }
  return redaction_step_failure("could not lock it for its redaction", error);
}

// Whether the file's first `size` bytes hold any of `patterns`, and whether they hold any
// of `marks` (without marks: taken as marked), read in pieces.
struct Holdings {
  bool found = false;
  bool marked = false;
};

std::expected<Holdings, int> holds_any(int fd, off_t size, const text::BytePatterns& patterns,
                                       const text::BytePatterns* marks) {
  bool found = false, marked = marks == nullptr;
  const size_t keep = std::max(patterns.longest(), marks == nullptr ? 0 : marks->longest()) - 1;
  const size_t piece = redaction_piece();
  std::string buffer(piece + keep, '\0');
  size_t carried = 0;
  off_t offset = 0;
  while (offset < size) {
    const auto want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(piece), size - offset));
    auto got = fs::read_at(fd, buffer.data() + carried, want, offset);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;  // cut shorter meanwhile
    const size_t filled = carried + *got;
    const std::string_view text(buffer.data(), filled);
    found = found || patterns.find(text).has_value();
    marked = marked || (!marks->empty() && marks->find(text).has_value());
    if (found && marked) break;
    carried = std::min(keep, filled);
    std::memmove(buffer.data(), buffer.data() + filled - carried, carried);
    offset += static_cast<off_t>(*got);
  }
  return Holdings{found, marked};
}

// The file, its copy and the redaction between them; the SHA-256 of what it read.
class Rewrite {
 public:
  Rewrite(const std::string& path, int source, RedactionCopy& copy, const TelemetryLineRedaction& lines)
      : path_(path), source_(source), copy_(copy), stream_(lines), buffer_(redaction_piece(), '\0') {}

  bool changed() const { return stream_.changed(); }

  // The file from `offset_` up to `limit` (or its end, when it was cut shorter) into the
  // copy.
  std::expected<void, RedactionIoError> copy_up_to(off_t limit) {
    while (offset_ < limit) {
      const auto want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer_.size()), limit - offset_));
      auto got = fs::read_at(source_, buffer_.data(), want, offset_);
      if (!got) return io_failure(got.error());
      if (*got == 0) break;
      offset_ += static_cast<off_t>(*got);
      const std::string_view read(buffer_.data(), *got);
      digest_.update(read);
      out_.clear();
      stream_.feed(read, out_);
      if (auto written = put(); !written) return written;
    }
    return {};
  }

  // With the file locked: the records appended since, until the file stops growing (only
  // a writer that takes no lock can keep it growing; 8 re-reads at most), then its last
  // piece. A file cut shorter meanwhile is copied again from its start.
  std::expected<void, RedactionIoError> copy_the_rest() {
    for (int rereads = 0;; ++rereads) {
      struct stat now {};
      if (::fstat(source_, &now) != 0) return io_failure(errno);
      if (now.st_size == offset_) break;
      if (rereads == kSinkRereads) {
        return Failure(RedactionIoError{
            false, false, "telemetry sink " + path_ + " is being appended to faster than it can be redacted"});
      }
      if (now.st_size < offset_) {
        if (auto cleared = copy_.clear(); !cleared) return cleared;
        stream_.restart();
        digest_.reset();
        offset_ = 0;
        written_ = 0;
      }
      if (auto copied = copy_up_to(now.st_size); !copied) return copied;
    }
    out_.clear();
    stream_.finish(out_);
    return put();
  }

  off_t copy_length() const { return written_; }
  off_t read_length() const { return offset_; }
  // The SHA-256 of the bytes read, in hexadecimal.
  std::string read_digest() {
    const digest::Sha256Digest digest = digest_.finish();
    return digest::lower_hex(digest.data(), digest.size());
  }

 private:
  std::expected<void, RedactionIoError> put() {
    const fs::WriteOutcome written = fs::write_fully(copy_.fd(), out_);
    written_ += static_cast<off_t>(written.written);
    if (written.error != 0) return redaction_step_failure("could not write " + copy_.path(), written.error);
    redaction_step("copy written");
    return {};
  }

  const std::string& path_;
  int source_;
  RedactionCopy& copy_;
  TelemetryStreamRedaction stream_;
  digest::Sha256Stream digest_;
  std::string buffer_;
  std::string out_;
  off_t offset_ = 0;
  off_t written_ = 0;
};

// Gives the copy the file's owner and mode; false when the owner could not be given (a
// process may give files only to itself and its own groups).
std::expected<bool, RedactionIoError> take_owner_and_mode(const RedactionCopy& copy, const struct stat& original) {
  struct stat mine {};
  if (::fstat(copy.fd(), &mine) != 0) {
    return redaction_step_failure("could not read the status of " + copy.path(), errno);
  }
  bool owner_kept = true;
  if (mine.st_uid != original.st_uid || mine.st_gid != original.st_gid) {
    owner_kept = ::fchown(copy.fd(), original.st_uid, original.st_gid) == 0;
  }
  // After the owner: a change of owner may clear mode bits.
  if (::fchmod(copy.fd(), original.st_mode & 07777) != 0) {
    return redaction_step_failure("could not give " + copy.path() + " the mode of the original", errno);
  }
  return owner_kept;
}

// The file at the path, open (for writing too, where this process may), holding its
// redaction lock; a file it may only read holds its flock instead, throughout.
struct LockedFile {
  fs::OpenedFile file;
  bool writable = true;
  int fd() const { return file.fd.get(); }
  // The flock for the last steps (held already when the file is not writable).
  int lock_appends() const { return writable ? lock_within(fd(), kRewritePatience) : 0; }
  void let_appends_go() const {
    if (writable) ::flock(fd(), LOCK_UN);
  }
};

std::expected<LockedFile, RedactionIoError> open_locked(const std::string& path, const OpenedFileCheck& refuse) {
  LockedFile locked;
  auto opened = fs::open_regular_file(path, O_RDWR);
  if (!opened && (opened.error().error == EACCES || opened.error().error == EPERM ||
                  opened.error().error == EROFS || opened.error().error == ETXTBSY)) {
    opened = fs::open_regular_file(path, O_RDONLY);
    locked.writable = false;
  }
  if (!opened) return refusal_failure(opened.error());
  locked.file = std::move(*opened);
  if (refuse) {
    if (auto what = refuse(path, &locked.file.status)) return refused_failure(*what);
  }
  // A symbolic link put at the path is not the file telemetry wrote to: never followed
  // for a rewrite, never replaced.
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) return refusal_failure({0, S_IFLNK});
  if (locked.writable) {
    if (const int error = lock_redaction_within(locked.fd(), kRewritePatience)) return redaction_lock_failure(error);
  } else if (const int error = lock_within(locked.fd(), kRewritePatience)) {
    return lock_failure(error);
  }
  return locked;
}

// What a crash in an earlier redaction of the locked file left, finished; true when that
// wrote to the file.
std::expected<bool, RedactionIoError> finish_leftovers(const std::string& path, const LockedFile& locked) {
  bool wrote = false;
  if (holds_redaction_note(locked.fd())) {
    if (!locked.writable) {
      return Failure(RedactionIoError{false, false,
                                      "a redaction of it that a crash interrupted is to be finished, but this "
                                      "process cannot write it"});
    }
    if (const int error = locked.lock_appends()) return lock_failure(error);
    auto finished = finish_interrupted_redaction(path, locked.fd());
    locked.let_appends_go();
    if (!finished) return std::unexpected(finished.error());
    wrote = *finished;
  }
  if (auto removed = remove_abandoned_copy(path); !removed) return std::unexpected(removed.error());
  return wrote;
}

}  // namespace

std::expected<void, RedactionIoError> redact_telemetry_file(const std::string& path, const ErasedIdSet& erased,
                                                            const OpenedFileCheck& refuse,
                                                            const text::BytePatterns* marks, bool* unmarked) {
  const TelemetryLineRedaction lines(erased);
  // Other redactions of the file, through any name, may replace it while this one waits
  // for it: the file then at the path is read in turn, for as long as a redaction waits.
  const auto deadline = std::chrono::steady_clock::now() + kRewritePatience;
  const auto replaced_again = [&] { return std::chrono::steady_clock::now() < deadline; };
  while (true) {
    auto locked = open_locked(path, refuse);
    if (!locked) return std::unexpected(locked.error());
    // A file that took the path's place meanwhile (a rotation) is read in turn.
    if (!still_named(path, locked->file.status)) {
      if (replaced_again()) continue;
      return replaced_failure(path);
    }
    auto finished = finish_leftovers(path, *locked);
    if (!finished) return std::unexpected(finished.error());
    if (lines.patterns().empty()) return {};
    struct stat& status = locked->file.status;
    if (*finished && ::fstat(locked->fd(), &status) != 0) return io_failure(errno);
    auto holds = holds_any(locked->fd(), status.st_size, lines.patterns(), marks);
    if (!holds) return io_failure(holds.error());
    if (!holds->found) return {};
    if (!holds->marked) {
      if (unmarked != nullptr) *unmarked = true;
      return {};
    }

    auto copy = RedactionCopy::create(path, status);
    if (!copy) return std::unexpected(copy.error());
    // The bulk of the file while appends go on, then the rest with appends held back.
    Rewrite rewrite(path, locked->fd(), *copy, lines);
    if (auto copied = rewrite.copy_up_to(status.st_size); !copied) return std::unexpected(copied.error());
    if (auto synced = fs::sync_fd(copy->fd())) {
      return redaction_step_failure("could not sync " + copy->path(), synced.value());
    }
    if (const int error = locked->lock_appends()) return lock_failure(error);
    if (!still_named(path, status)) {
      if (replaced_again()) continue;
      return replaced_failure(path);
    }
    if (auto copied = rewrite.copy_the_rest(); !copied) return std::unexpected(copied.error());
    if (!rewrite.changed()) return {};  // the ids stand only where no record lists them
    if (auto synced = fs::sync_fd(copy->fd())) {
      return redaction_step_failure("could not sync " + copy->path(), synced.value());
    }
    redaction_step("copy synced");
    auto owner_kept = take_owner_and_mode(*copy, status);
    if (!owner_kept) return std::unexpected(owner_kept.error());

    struct stat now {};
    if (::fstat(locked->fd(), &now) != 0) return io_failure(errno);
    if (now.st_nlink > 1 || !*owner_kept) {
      if (locked->writable) {
        return copy->copy_over_file(locked->fd(), now, rewrite.copy_length(), rewrite.read_length(),
                                    rewrite.read_digest());
      }
      // Not writable by this process: a file with other names stays owed; one without is
      // replaced all the same, owned by this process.
      if (now.st_nlink > 1) {
        return redaction_step_failure("it has other hard links, so it is redacted in place, but it cannot be written",
                                      EACCES);
      }
    }
    if (auto renamed = copy->rename_over_file(); !renamed) return renamed;
    locked->file.fd.reset();  // appends go on meanwhile
    return copy->sync_folder();
  }
}

}  // namespace korvane
