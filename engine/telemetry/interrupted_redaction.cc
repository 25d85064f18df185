#include "engine/telemetry/interrupted_redaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/digest/sha256.h"
#include "platform/fs/dir_sync.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/regular_file.h"

namespace korvane {

namespace {

using Failure = std::unexpected<RedactionIoError>;

// The SHA-256 of the file's first `length` bytes, in hexadecimal; nothing when it is
// shorter.
std::expected<std::optional<std::string>, RedactionIoError> digest_of_start(int fd, off_t length,
                                                                            const std::string& path) {
  digest::Sha256Stream stream;
  auto read = read_pieces(fd, 0, length, path, [&](std::string_view piece, off_t) -> std::expected<bool, RedactionIoError> {
    stream.update(piece);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (*read < length) return std::optional<std::string>();
  const digest::Sha256Digest digest = stream.finish();
  return std::optional<std::string>(digest::lower_hex(digest.data(), digest.size()));
}

// Whether the file's bytes from `from` to `to` are all zero (what cutting a file to a
// greater length adds).
std::expected<bool, RedactionIoError> zeros_between(int fd, off_t from, off_t to, const std::string& path) {
  bool zeros = true;
  auto read = read_pieces(fd, from, to, path, [&](std::string_view piece, off_t) -> std::expected<bool, RedactionIoError> {
    zeros = std::all_of(piece.begin(), piece.end(), [](char c) { return c == 0; });
    return zeros;
  });
  if (!read) return std::unexpected(read.error());
  return zeros;
}

std::expected<void, RedactionIoError> drop_note(int fd, const std::string& path) {
  if (const int error = fs::remove_attribute(fd, kNoteAttribute)) {
    return redaction_step_failure("could not remove a note of an interrupted redaction from " + path, error);
  }
  if (auto synced = fs::sync_fd(fd)) return redaction_step_failure("could not sync " + path, synced.value());
  return {};
}

// The file's bytes from `from` to `to` appended to the copy after its first `at` bytes.
std::expected<void, RedactionIoError> copy_tail(int fd, off_t from, off_t to, const RedactionCopy& copy, off_t at,
                                                const std::string& path) {
  if (::ftruncate(copy.fd(), at) != 0) return redaction_step_failure("could not write " + copy.path(), errno);
  auto read = read_pieces(fd, from, to, path, [&](std::string_view piece, off_t offset)
                             -> std::expected<bool, RedactionIoError> {
    if (const int error = write_all_at(copy.fd(), piece, at + (offset - from))) {
      return redaction_step_failure("could not write " + copy.path(), error);
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (auto synced = fs::sync_fd(copy.fd())) return redaction_step_failure("could not sync " + copy.path(), synced.value());
  return {};
}

}  // namespace

bool holds_redaction_note(int fd) {
  auto note = fs::read_attribute(fd, kNoteAttribute);
  return note && note->has_value();
}

std::expected<bool, RedactionIoError> finish_interrupted_redaction(const std::string& path, int fd) {
  auto text = fs::read_attribute(fd, kNoteAttribute);
  if (!text) {
    if (fs::attributes_unsupported(text.error())) return false;
    return redaction_step_failure("could not read the attributes of " + path, text.error());
  }
  if (!*text) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return redaction_step_failure("could not read the status of " + path, errno);
  const std::optional<RedactionNote> note = parse_note(**text);
  // A note of another file came along with a copy of it: this file owes nothing.
  std::optional<RedactionCopy> copy =
      note && note->file == fs::identity_of(status) ? RedactionCopy::noted(path, *note) : std::nullopt;
  // The copy that is gone is discarded, and the file redacted again as it is.
  if (!copy) {
    if (auto dropped = drop_note(fd, path); !dropped) return std::unexpected(dropped.error());
    return false;
  }

  // Where what was appended since the crash begins: after the bytes the copy was made
  // from, while the file still begins with them; else after the copy's length, which the
  // file was cut to before the copy was written over it.
  const off_t size = status.st_size;
  off_t appended_from = std::min(note->length, size);
  if (size >= note->original_length) {
    auto digest = digest_of_start(fd, note->original_length, path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == note->original_digest) appended_from = note->original_length;
    // Cut to a greater length, with nothing of the copy written yet: the file is what it
    // was and the zeros the cut added, no record of anyone's; what follows them was
    // appended since.
    if (appended_from == note->original_length && size >= note->length && note->length > note->original_length) {
      auto zeros = zeros_between(fd, note->original_length, note->length, path);
      if (!zeros) return std::unexpected(zeros.error());
      if (*zeros) appended_from = note->length;
    }
  }
  RedactionNote now = *note;
  if (appended_from < size) {
    if (auto copied = copy_tail(fd, appended_from, size, *copy, note->length, path); !copied) {
      return std::unexpected(copied.error());
    }
    now.length = note->length + (size - appended_from);
    auto digest = digest_of_start(fd, size, path);
    if (!digest) return std::unexpected(digest.error());
    now.original_length = size;
    now.original_digest = digest->value_or("");
  }
  redaction_step("finishing an interrupted redaction");
  auto written = copy->copy_over_file(fd, status, now.length, now.original_length, now.original_digest);
  if (!written) return std::unexpected(written.error());
  return true;
}

std::expected<void, RedactionIoError> remove_abandoned_copy(const std::string& path) {
  const std::string temp = redaction_temp_path(path);
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  process::UniqueFd copy(fd);
  struct stat mine {};
  if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || !copy_mark_of(fd)) return {};  // not the engine's
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return {};                                    // a redaction holds it
  // A copy a note of the file at the path names is the one to finish with.
  if (auto file = fs::open_regular_file(path, O_RDONLY)) {
    auto text = fs::read_attribute(file->fd.get(), kNoteAttribute);
    if (text && *text) {
      const auto note = parse_note(**text);
      if (note && note->copy_identity == fs::identity_of(mine)) return {};
    }
  }
  struct stat named {};
  if (::lstat(temp.c_str(), &named) != 0 || fs::identity_of(named) != fs::identity_of(mine)) return {};
  const int fault = redaction_fault("abandoned copy removed");
  if (fault != 0 || ::unlink(temp.c_str()) != 0) {
    return redaction_step_failure("the copy " + temp + " that an earlier redaction left could not be removed",
                                  fault != 0 ? fault : errno);
  }
  redaction_step("abandoned copy removed");
  return {};
}

}  // namespace korvane
