#include "engine/telemetry/telemetry_file_redaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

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
  return Failure(RedactionIoError{false, false,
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

// Whether the file's first `size` bytes hold any of the patterns, read in pieces.
std::expected<bool, int> holds_any(int fd, off_t size, const text::BytePatterns& patterns) {
  const size_t keep = patterns.longest() - 1;  // an occurrence may straddle two pieces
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
    if (patterns.find(std::string_view(buffer.data(), filled))) return true;
    carried = std::min(keep, filled);
    std::memmove(buffer.data(), buffer.data() + filled - carried, carried);
    offset += static_cast<off_t>(*got);
  }
  return false;
}

// The file, its copy and the redaction between them.
class Rewrite {
 public:
  Rewrite(const std::string& path, const fs::OpenedFile& source, RedactionCopy& copy,
          const TelemetryLineRedaction& lines)
      : path_(path), source_(source), copy_(copy), stream_(lines), buffer_(redaction_piece(), '\0') {}

  bool changed() const { return stream_.changed(); }

  // The file from `offset_` up to `limit` (or its end, when it was cut shorter) into the
  // copy.
  std::expected<void, RedactionIoError> copy_up_to(off_t limit) {
    while (offset_ < limit) {
      const auto want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer_.size()), limit - offset_));
      auto got = fs::read_at(source_.fd.get(), buffer_.data(), want, offset_);
      if (!got) return io_failure(got.error());
      if (*got == 0) break;
      offset_ += static_cast<off_t>(*got);
      out_.clear();
      stream_.feed(std::string_view(buffer_.data(), *got), out_);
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
      if (::fstat(source_.fd.get(), &now) != 0) return io_failure(errno);
      if (now.st_size == offset_) break;
      if (rereads == kSinkRereads) {
        return Failure(RedactionIoError{
            false, false, "telemetry sink " + path_ + " is being appended to faster than it can be redacted"});
      }
      if (now.st_size < offset_) {
        if (auto cleared = copy_.clear(); !cleared) return cleared;
        stream_.restart();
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

 private:
  std::expected<void, RedactionIoError> put() {
    const fs::WriteOutcome written = fs::write_fully(copy_.fd(), out_);
    written_ += static_cast<off_t>(written.written);
    if (written.error != 0) return redaction_step_failure("could not write " + copy_.path(), written.error);
    redaction_step("copy written");
    return {};
  }

  const std::string& path_;
  const fs::OpenedFile& source_;
  RedactionCopy& copy_;
  TelemetryStreamRedaction stream_;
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

// The copy of the file at `path`, taken once no other redaction holds it, with whatever a
// crash in an earlier redaction left finished; and whether that wrote to the file.
std::expected<std::pair<RedactionCopy, bool>, RedactionIoError> take_copy(const std::string& path,
                                                                          const OpenedFileCheck& refuse) {
  auto copy = RedactionCopy::take(path, kRewritePatience);
  if (!copy) return std::unexpected(copy.error());
  struct stat st {};
  if (::lstat(redaction_note_path(path).c_str(), &st) != 0) return std::pair(std::move(*copy), false);
  // A note: the file it names is copied back, holding the file's lock, if it is the one
  // at the path.
  auto file = fs::open_regular_file(path, O_RDONLY);
  std::optional<struct stat> locked;
  if (file && !(refuse && refuse(path, &file->status))) {
    if (const int error = lock_within(file->fd.get(), kRewritePatience)) return lock_failure(error);
    if (!still_named(path, file->status)) return replaced_failure(path);
    locked = file->status;
  } else if (!file && file.error().error != ENOENT && file.error().error != ENOTDIR && file.error().error != 0) {
    return io_failure(file.error().error);
  }
  auto wrote = copy->finish_interrupted(locked ? &*locked : nullptr);
  if (!wrote) return std::unexpected(wrote.error());
  return std::pair(std::move(*copy), *wrote);
}

}  // namespace

std::expected<void, RedactionIoError> redact_telemetry_file(const std::string& path, const ErasedIdSet& erased,
                                                            const OpenedFileCheck& refuse) {
  const TelemetryLineRedaction lines(erased);
  if (lines.patterns().empty()) return {};
  for (int attempt = 0;; ++attempt) {
    std::optional<RedactionCopy> copy;
    if (redaction_leftovers(path)) {
      auto taken = take_copy(path, refuse);
      if (!taken) return std::unexpected(taken.error());
      copy.emplace(std::move(taken->first));
    }
    auto source = fs::open_regular_file(path, O_RDONLY);
    if (!source) return refusal_failure(source.error());
    if (refuse) {
      if (auto what = refuse(path, &source->status)) return refused_failure(*what);
    }
    auto holds = holds_any(source->fd.get(), source->status.st_size, lines.patterns());
    if (!holds) return io_failure(holds.error());
    if (!*holds) return {};  // a copy taken is removed with it
    if (!copy) {
      auto taken = take_copy(path, refuse);
      if (!taken) return std::unexpected(taken.error());
      if (taken->second) continue;  // a crash's copy went back into the file: read it again
      copy.emplace(std::move(taken->first));
    }
    if (auto cleared = copy->clear(); !cleared) return std::unexpected(cleared.error());

    // The bulk of the file while appends go on, then the rest with appends held back.
    Rewrite rewrite(path, *source, *copy, lines);
    if (auto copied = rewrite.copy_up_to(source->status.st_size); !copied) return std::unexpected(copied.error());
    if (auto synced = fs::sync_fd(copy->fd())) {
      return redaction_step_failure("could not sync " + copy->path(), synced.value());
    }
    if (const int error = lock_within(source->fd.get(), kRewritePatience)) return lock_failure(error);
    // The file read must still be the one at the path: one that took its place meanwhile
    // (a rotation) is read in turn.
    if (!still_named(path, source->status)) {
      if (attempt < kSinkRereads) continue;
      return replaced_failure(path);
    }
    if (auto copied = rewrite.copy_the_rest(); !copied) return std::unexpected(copied.error());
    if (!rewrite.changed()) return {};  // the ids stand only where no record lists them
    if (auto synced = fs::sync_fd(copy->fd())) {
      return redaction_step_failure("could not sync " + copy->path(), synced.value());
    }
    redaction_step("copy synced");
    auto owner_kept = take_owner_and_mode(*copy, source->status);
    if (!owner_kept) return std::unexpected(owner_kept.error());

    struct stat now {};
    if (::fstat(source->fd.get(), &now) != 0) return io_failure(errno);
    if (now.st_nlink > 1 || !*owner_kept) {
      auto target = fs::open_regular_file(path, O_WRONLY);
      if (target && fs::identity_of(target->status) != fs::identity_of(now)) {
        if (attempt < kSinkRereads) continue;
        return replaced_failure(path);
      }
      if (target) return copy->copy_over_file(target->fd.get(), now, rewrite.copy_length());
      // Not writable by this process: a file with other names stays owed; one without is
      // replaced all the same, owned by this process.
      if (now.st_nlink > 1) {
        if (target.error().error == 0) return refusal_failure(target.error());
        return redaction_step_failure("it has other hard links, so it is redacted in place, but it cannot be written",
                            target.error().error);
      }
    }
    if (auto renamed = copy->rename_over_file(); !renamed) return renamed;
    source->fd.reset();  // appends go on meanwhile
    return copy->sync_folder();
  }
}

}  // namespace korvane
