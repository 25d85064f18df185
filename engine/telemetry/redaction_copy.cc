/*
 * Makes, names, locks and removes the redacted copy of a telemetry file, writes and reads the JSON
 * note of an in-place redaction, and carries out the two ways a copy replaces its file. A copy
 * starts unnamed, or, where the file system has no unnamed files, named at once with O_EXCL. It is
 * marked with the original's device and inode, and give_name names it only when rename_over_file
 * or copy_over_file needs the name. In copy_over_file the steps run in a fixed order: the name is
 * synced, the note is written and synced, the file is cut, the bytes are copied and synced, the
 * note is removed and synced, and then the name is removed. The test hooks in steps() are called
 * at these steps and do nothing while none is installed.
 */
#include "engine/telemetry/redaction_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/fs/dir_sync.h"
#include "platform/fs/extended_attributes.h"
#include "platform/fs/unnamed_file.h"

namespace korvane {

namespace {

using Failure = std::unexpected<RedactionIoError>;

// A function-local static, so set_redaction_steps_for_tests replaces the hooks for every later
// call; with nothing installed, at and fail are empty and piece is 1 MiB.
RedactionSteps& steps() {
  static RedactionSteps installed;
  return installed;
}

// A path that ends in a separator has no file name, so the suffix becomes a name of its own inside
// that folder: "logs/" gives "logs/.redact.tmp", while "logs/t.jsonl" gives
// "logs/t.jsonl.redact.tmp".
std::string with_suffix(const std::string& file, const char* suffix) {
  std::filesystem::path path(file);
  if (!path.has_filename()) return (path / suffix).string();
  path += suffix;
  return path.string();
}

nlohmann::json identity_json(const fs::FileIdentity& identity) {
  return {{"device", static_cast<uint64_t>(identity.device)}, {"inode", static_cast<uint64_t>(identity.inode)}};
}

// Only a JSON unsigned integer counts. A missing key, or a negative, floating or string value,
// gives nothing, so a note or mark holding such a value is refused as a whole.
std::optional<uint64_t> unsigned_member(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<fs::FileIdentity> identity_from(const nlohmann::json& value, const char* device_key,
                                              const char* inode_key) {
  const auto device = unsigned_member(value, device_key), inode = unsigned_member(value, inode_key);
  if (!device || !inode) return std::nullopt;
  return fs::FileIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

// Permission and read-only errors get words telling the user what the folder must allow; any other
// error is reported as a plain step failure.
std::unexpected<RedactionIoError> cannot_create(const std::string& file, const std::string& temp, int error) {
  if (error == EACCES || error == EPERM || error == EROFS) {
    return Failure(RedactionIoError{
        false, false,
        "the engine cannot create " + temp + " in the folder " + folder_of(file) + " (" + std::strerror(error) +
            "): to redact a telemetry file it writes the redacted copy to that file beside it and renames it "
            "over the original, so it needs permission to create, rename and remove files in that folder"});
  }
  return redaction_step_failure("could not create " + temp, error);
}

std::unexpected<RedactionIoError> name_taken(const std::string& temp) {
  return Failure(RedactionIoError{false, false,
                                  "a file that is not a copy the engine made stands at " + temp +
                                      ", the name its redacted copy takes, so it was left as it is; move it away "
                                      "and the redaction is done by the next erasure"});
}

}  // namespace

void set_redaction_steps_for_tests(RedactionSteps installed) { steps() = std::move(installed); }

void redaction_step(std::string_view step) {
  if (steps().at) steps().at(step);
}

// 0 means go on; any other value stands for the system error of that step.
int redaction_fault(std::string_view step) { return steps().fail ? steps().fail(step) : 0; }

// At least 1: with a piece of 0 set by a test, read_pieces would ask for 0 bytes, get 0 and stop
// at its first read.
size_t redaction_piece() { return std::max<size_t>(steps().piece, 1); }

// A bare file name has an empty parent, so it is taken to lie in the current folder.
std::string folder_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Stops at `to`, at the end of the file (a read of 0 bytes), or when `take` answers false. A short
// read just continues from where it ended. Example: from 0 to 2.5 MiB with 1 MiB pieces hands over
// 1, 1 and 0.5 MiB and answers 2.5 MiB; a caller compares the answer with to - from to catch a
// file that ended early.
std::expected<off_t, RedactionIoError> read_pieces(int fd, off_t from, off_t to, const std::string& path,
                                                   const PieceTaker& take) {
  std::string buffer(redaction_piece(), '\0');
  off_t offset = from;
  while (offset < to) {
    const auto want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer.size()), to - offset));
    auto got = fs::read_at(fd, buffer.data(), want, offset);
    if (!got) return redaction_step_failure("could not read " + path, got.error());
    if (*got == 0) break;
    auto taken = take(std::string_view(buffer.data(), *got), offset);
    if (!taken) return std::unexpected(taken.error());
    offset += static_cast<off_t>(*got);
    // The piece just taken is counted even when `take` asks to stop.
    if (!*taken) break;
  }
  return offset - from;
}

// Retries on EINTR and goes on after short writes. A write of 0 bytes is answered as ENOSPC, so
// the loop cannot spin on a device that takes nothing.
int write_all_at(int fd, std::string_view bytes, off_t offset) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string redaction_temp_path(const std::string& file) { return with_suffix(file, ".redact.tmp"); }

// lstat, so a symlink or any other file at the name counts, and nothing is followed.
bool redaction_copy_left(const std::string& file) {
  struct stat st {};
  return ::lstat(redaction_temp_path(file).c_str(), &st) == 0;
}

std::string note_text(const RedactionNote& note) {
  nlohmann::json text = nlohmann::json::object();
  text["copy"] = note.copy;
  text["copy_device"] = static_cast<uint64_t>(note.copy_identity.device);
  text["copy_inode"] = static_cast<uint64_t>(note.copy_identity.inode);
  text["device"] = static_cast<uint64_t>(note.file.device);
  text["inode"] = static_cast<uint64_t>(note.file.inode);
  text["length"] = static_cast<uint64_t>(note.length);
  text["original_digest"] = note.original_digest;
  text["original_length"] = static_cast<uint64_t>(note.original_length);
  return text.dump();
}

// Malformed JSON, or any member missing or of the wrong type, gives nothing rather than a partial
// note. With allow_exceptions false, a parse error yields a discarded value, which is not an
// object.
std::optional<RedactionNote> parse_note(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto file = identity_from(value, "device", "inode");
  const auto copy_identity = identity_from(value, "copy_device", "copy_inode");
  const auto length = unsigned_member(value, "length"), original_length = unsigned_member(value, "original_length");
  auto copy = value.find("copy");
  auto digest = value.find("original_digest");
  if (!file || !copy_identity || !length || !original_length || copy == value.end() || !copy->is_string() ||
      digest == value.end() || !digest->is_string()) {
    return std::nullopt;
  }
  return RedactionNote{*file, copy->get<std::string>(), *copy_identity, static_cast<off_t>(*length),
                       static_cast<off_t>(*original_length), digest->get<std::string>()};
}

// Nothing when the attribute cannot be read, is absent, or is not a JSON object holding device and
// inode. Callers compare the answer with the identity of the file the copy was made from.
std::optional<fs::FileIdentity> copy_mark_of(int fd) {
  auto mark = fs::read_attribute(fd, kCopyMark);
  if (!mark || !*mark) return std::nullopt;
  const auto value = nlohmann::json::parse(**mark, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return identity_from(value, "device", "inode");
}

RedactionCopy::RedactionCopy(std::string file, process::UniqueFd fd, bool named)
    : file_(std::move(file)), path_(redaction_temp_path(file_)), fd_(std::move(fd)), named_(named) {}

// named_ becomes false in the moved-from object, so its destructor cannot unlink the name that the
// new object now owns.
RedactionCopy::RedactionCopy(RedactionCopy&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      named_(std::exchange(other.named_, false)),
      noted_(other.noted_) {}

RedactionCopy::~RedactionCopy() {
  // A copy a note still names stays for whoever finishes the job.
  if (!noted_) (void)remove_name();
}

std::expected<RedactionCopy, RedactionIoError> RedactionCopy::create(const std::string& file,
                                                                     const struct stat& original) {
  const std::string temp = redaction_temp_path(file);
  bool named = false;
  // Unnamed in the file's own folder, so it is on the same file system, which rename needs; a
  // crash before naming leaves nothing behind.
  auto made = fs::create_unnamed_file(folder_of(file), 0600);
  if (!made && fs::unnamed_files_unsupported(made.error())) {
    // A file system without unnamed files: the copy takes its name at once, never over
    // anything that stands there.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return name_taken(temp);
    if (fd < 0) return cannot_create(file, temp, errno);
    made = process::UniqueFd(fd);
    // Already named: give_name then does nothing, and the destructor removes this name unless a
    // note names it.
    named = true;
  }
  if (!made) return cannot_create(file, temp, made.error());
  RedactionCopy copy(file, std::move(*made), named);
  // The lock is held for the copy's life. noted() tries the same lock without waiting, so a copy a
  // living redaction still holds is never taken for one a crash left.
  if (::flock(copy.fd(), LOCK_EX | LOCK_NB) != 0) return redaction_step_failure("could not lock " + temp, errno);
  const int marked = fs::write_attribute(copy.fd(), kCopyMark, identity_json(fs::identity_of(original)).dump());
  // Unmarked where the file system keeps no attributes: such a copy, if a crash leaves it
  // named, is never taken for one of the engine's and stays for the user to remove.
  if (marked != 0 && !fs::attributes_unsupported(marked)) {
    return redaction_step_failure("could not mark " + temp + " as the engine's copy", marked);
  }
  return copy;
}

// The noted name must be absolute, so it does not depend on the current folder. O_NOFOLLOW refuses
// a symlink, and O_NONBLOCK keeps an open of a FIFO at that name from blocking.
std::optional<RedactionCopy> RedactionCopy::noted(const std::string& file, const RedactionNote& note) {
  if (note.copy.empty() || note.copy.front() != '/') return std::nullopt;
  const int fd = ::open(note.copy.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  process::UniqueFd owned(fd);
  struct stat st {};
  // Any failed check (not a regular file, another device or inode, shorter than the noted length,
  // not marked as a copy of the noted file, or locked by a living redaction) means the note's copy
  // is treated as gone.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fs::identity_of(st) != note.copy_identity ||
      st.st_size < note.length || copy_mark_of(fd) != note.file || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  RedactionCopy copy(file, std::move(owned), true);
  copy.path_ = note.copy;
  // Kept by the destructor while noted; the caller clears this only once the copy is written back.
  copy.noted_ = true;
  return copy;
}

// Links the unnamed copy at path_. EEXIST means another file stands there, and that file is left
// alone.
std::expected<void, RedactionIoError> RedactionCopy::give_name() {
  if (named_) return {};
  const int error = fs::name_unnamed_file(fd(), path_);
  if (error == EEXIST) return name_taken(path_);
  if (error != 0) return cannot_create(file_, path_, error);
  named_ = true;
  redaction_step("copy named");
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::remove_name() {
  if (!named_) return {};
  // Cleared before the unlink, so the destructor does not try again after a failure here.
  named_ = false;
  // Only while the name is still the copy's.
  struct stat named {}, mine {};
  if (::lstat(path_.c_str(), &named) != 0 || ::fstat(fd(), &mine) != 0 ||
      fs::identity_of(named) != fs::identity_of(mine)) {
    // A name already gone, or taken by another file, counts as success: nothing of the copy's is
    // left at it.
    return {};
  }
  // A nonzero test fault skips the unlink and is reported as its error.
  const int fault = redaction_fault("copy removed");
  if (fault != 0 || ::unlink(path_.c_str()) != 0) {
    return redaction_step_failure("it was redacted, but its copy " + path_ + " could not be removed",
                                  fault != 0 ? fault : errno);
  }
  redaction_step("copy removed");
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::clear() {
  // Truncating alone leaves the offset where it was; the seek makes the next writes start at 0.
  if (::ftruncate(fd(), 0) != 0 || ::lseek(fd(), 0, SEEK_SET) != 0) {
    return redaction_step_failure("could not write " + path_, errno);
  }
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::rename_over_file() {
  if (auto named = give_name(); !named) return named;
  if (::rename(path_.c_str(), file_.c_str()) != 0) {
    return redaction_step_failure("could not rename " + path_ + " over it", errno);
  }
  // After the rename, path_ no longer exists and the copy is the file, so named_ is cleared and
  // the descriptor closed, leaving the destructor nothing to unlink.
  named_ = false;
  fd_.reset();
  redaction_step("renamed");
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::sync_folder() const {
  // sync_dir answers a value only on failure, and that value is the error.
  if (auto synced = fs::sync_dir(folder_of(file_))) {
    return redaction_step_failure("it was redacted, but its folder " + folder_of(file_) + " could not be synced",
                                  synced.value());
  }
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::copy_over_file(int target, const struct stat& status,
                                                                    off_t length, off_t original_length,
                                                                    const std::string& original_digest) {
  // The copy's name first, durable before the note names it.
  if (auto named = give_name(); !named) return named;
  if (auto synced = fs::sync_dir(folder_of(path_))) {
    return redaction_step_failure("could not sync the folder " + folder_of(path_), synced.value());
  }
  struct stat mine {};
  if (::fstat(fd(), &mine) != 0) return redaction_step_failure("could not read the status of " + path_, errno);
  // Stored absolute and normalized, as noted() requires, so a later redaction started from another
  // working folder finds the copy.
  const RedactionNote note{fs::identity_of(status), std::filesystem::absolute(path_).lexically_normal().string(),
                           fs::identity_of(mine),   length,
                           original_length,         original_digest};
  if (const int error = fs::write_attribute(target, kNoteAttribute, note_text(note))) {
    if (fs::attributes_unsupported(error)) {
      return Failure(RedactionIoError{false, false,
                                      "it has other hard links, so it is redacted in place, but its file system "
                                      "keeps no extended attributes, where the note that lets a crash leave it whole "
                                      "is kept"});
    }
    return redaction_step_failure("could not note the redaction in " + file_, error);
  }
  // From here a failure leaves the copy and its name for finish_interrupted_redaction, since the
  // destructor keeps a noted copy.
  noted_ = true;
  if (auto synced = fs::sync_fd(target)) return redaction_step_failure("could not sync " + file_, synced.value());
  redaction_step("note written");
  // Cut to the copy's length first: from here until the note goes, the file holds that
  // length, so what anyone appends after a crash is told from what the copy replaces.
  if (::ftruncate(target, length) != 0) return redaction_step_failure("could not cut " + file_ + " to length", errno);
  redaction_step("file cut");
  // Each piece goes to the same offset in the file as in the copy, so the cut file is filled from
  // 0 up to length.
  auto copied = read_pieces(fd(), 0, length, path_, [&](std::string_view piece, off_t offset)
                                -> std::expected<bool, RedactionIoError> {
    if (const int error = write_all_at(target, piece, offset)) {
      return redaction_step_failure("could not overwrite " + file_ + " in place", error);
    }
    redaction_step("copied back");
    return true;
  });
  if (!copied) return std::unexpected(copied.error());
  // A copy that ended early must not count as written back: the note stays, and the copy is kept
  // with it.
  if (*copied < length) return redaction_step_failure("could not read " + path_, EIO);
  if (auto synced = fs::sync_fd(target)) return redaction_step_failure("could not sync " + file_, synced.value());
  redaction_step("file synced");
  // Gone for good before anyone appends again: a note back after a power cut would put
  // the copy back over their records.
  if (const int error = fs::remove_attribute(target, kNoteAttribute)) {
    return redaction_step_failure("could not remove the note of the redaction from " + file_, error);
  }
  noted_ = false;
  if (auto synced = fs::sync_fd(target)) return redaction_step_failure("could not sync " + file_, synced.value());
  redaction_step("note removed");
  // With the note gone, nothing names the copy, so its name goes last; a failure here is reported
  // although the file is already redacted.
  return remove_name();
}

}  // namespace korvane
