#include "engine/telemetry/redaction_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs/dir_sync.h"
#include "platform/fs/regular_file.h"

namespace korvane {

namespace {

using Failure = std::unexpected<RedactionIoError>;

RedactionSteps& steps() {
  static RedactionSteps installed;
  return installed;
}

std::string with_suffix(const std::string& file, const char* suffix) {
  std::filesystem::path path(file);
  if (!path.has_filename()) return (path / suffix).string();
  path += suffix;
  return path.string();
}

// A copy this process may take over: a regular file of its user with no other name.
bool takeable(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

struct Note {
  fs::FileIdentity identity;
  off_t length = 0;
};

// The note at `path`, when there is one that was written to its end.
std::optional<Note> read_note(const std::string& path) {
  auto opened = fs::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::nullopt;
  char text[512];
  auto got = fs::read_at(opened->fd.get(), text, sizeof text, 0);
  if (!got) return std::nullopt;
  const auto value = nlohmann::json::parse(text, text + *got, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto number = [&](const char* key) -> std::optional<uint64_t> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  const auto device = number("device"), inode = number("inode"), length = number("length");
  if (!device || !inode || !length) return std::nullopt;
  return Note{fs::FileIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)}, static_cast<off_t>(*length)};
}

}  // namespace

std::unexpected<RedactionIoError> redaction_step_failure(std::string what, int error_number) {
  return std::unexpected(RedactionIoError{false, false, std::move(what) + ": " + std::strerror(error_number)});
}

void set_redaction_steps_for_tests(RedactionSteps installed) { steps() = std::move(installed); }

void redaction_step(std::string_view step) {
  if (steps().at) steps().at(step);
}

size_t redaction_piece() { return std::max<size_t>(steps().piece, 1); }

std::string folder_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string redaction_temp_path(const std::string& file) { return with_suffix(file, ".redact.tmp"); }
std::string redaction_note_path(const std::string& file) { return with_suffix(file, ".redact.note"); }

bool redaction_leftovers(const std::string& file) {
  struct stat st {};
  return ::lstat(redaction_temp_path(file).c_str(), &st) == 0 || ::lstat(redaction_note_path(file).c_str(), &st) == 0;
}

RedactionCopy::RedactionCopy(std::string file, std::string path, process::UniqueFd fd)
    : file_(std::move(file)), path_(std::move(path)), fd_(std::move(fd)) {}

RedactionCopy::RedactionCopy(RedactionCopy&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::exchange(other.path_, std::string())),
      fd_(std::move(other.fd_)),
      noted_(other.noted_) {}

RedactionCopy::~RedactionCopy() {
  // Removed while its lock is still held: a redaction waiting for it then finds the name
  // gone and makes a copy of its own.
  if (!path_.empty() && !noted_) ::unlink(path_.c_str());
}

std::expected<RedactionCopy, RedactionIoError> RedactionCopy::take(const std::string& file,
                                                                   std::chrono::milliseconds patience) {
  const std::string temp = redaction_temp_path(file);
  const auto cannot = [&](int error) {
    if (error == EACCES || error == EPERM || error == EROFS) {
      return Failure(RedactionIoError{
          false, false,
          "the engine cannot create " + temp + " in the folder " + folder_of(file) + " (" + std::strerror(error) +
              "): to redact a telemetry file it writes the redacted copy to that file beside it and renames it "
              "over the original, so it needs permission to create, rename and remove files in that folder"});
    }
    return redaction_step_failure("could not create " + temp, error);
  };
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int tries = 0;; ++tries) {
    if (tries > 2 && std::chrono::steady_clock::now() >= deadline) {
      return Failure(RedactionIoError{false, false,
                                      "another redaction of it kept " + temp + " for " +
                                          std::to_string(patience.count() / 1000) + " s",
                                      true});
    }
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(tries, 20)));
    // What stands at the name and is no copy to take over goes first, unless it is a copy
    // of another user that a note names: that one is theirs to finish.
    struct stat named {};
    if (::lstat(temp.c_str(), &named) == 0 && !takeable(named)) {
      struct stat note {};
      if (S_ISREG(named.st_mode) && named.st_nlink == 1 && ::lstat(redaction_note_path(file).c_str(), &note) == 0) {
        return Failure(RedactionIoError{false, false,
                                        "a redaction of it by another user was interrupted, and only they can "
                                        "finish it: " + temp + " is theirs"});
      }
      if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return cannot(errno);
    }
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EINTR || errno == ELOOP) continue;  // a symbolic link put there meanwhile goes next time
      return cannot(errno);
    }
    process::UniqueFd owned(fd);
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return redaction_step_failure("could not read the status of " + temp, errno);
    if (mine.st_nlink == 0) continue;  // removed meanwhile
    if (!takeable(mine)) {
      owned.reset();
      ::unlink(temp.c_str());
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return redaction_step_failure("could not lock " + temp, errno);
      if (std::chrono::steady_clock::now() >= deadline) tries = std::max(tries, 3);
      continue;
    }
    // Held: still the one at the name (the last holder removes it or renames it away).
    if (::lstat(temp.c_str(), &named) != 0 || fs::identity_of(named) != fs::identity_of(mine)) continue;
    return RedactionCopy(file, temp, std::move(owned));
  }
}

std::expected<void, RedactionIoError> RedactionCopy::clear() {
  if (::ftruncate(fd(), 0) != 0 || ::lseek(fd(), 0, SEEK_SET) != 0) {
    return redaction_step_failure("could not write " + path_, errno);
  }
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::rename_over_file() {
  if (::rename(path_.c_str(), file_.c_str()) != 0) {
    return redaction_step_failure("could not rename " + path_ + " over it", errno);
  }
  path_.clear();
  fd_.reset();  // the lock of the new file goes with it
  redaction_step("renamed");
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::sync_folder() const {
  if (auto synced = fs::sync_dir(folder_of(file_))) {
    return redaction_step_failure("it was redacted, but its folder " + folder_of(file_) + " could not be synced",
                                  synced.value());
  }
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::write_note(const struct stat& status, off_t length) {
  const std::string note = redaction_note_path(file_);
  if (::unlink(note.c_str()) != 0 && errno != ENOENT) return redaction_step_failure("could not remove " + note, errno);
  const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return redaction_step_failure("could not create " + note, errno);
  process::UniqueFd owned(fd);
  nlohmann::json text = nlohmann::json::object();
  text["device"] = static_cast<uint64_t>(status.st_dev);
  text["inode"] = static_cast<uint64_t>(status.st_ino);
  text["length"] = static_cast<uint64_t>(length);
  const fs::WriteOutcome written = fs::write_fully(fd, text.dump() + "\n");
  if (written.error != 0) return redaction_step_failure("could not write " + note, written.error);
  if (auto synced = fs::sync_fd(fd)) return redaction_step_failure("could not sync " + note, synced.value());
  owned.reset();
  if (auto synced = fs::sync_dir(folder_of(file_))) {
    return redaction_step_failure("could not sync the folder " + folder_of(file_), synced.value());
  }
  noted_ = true;
  redaction_step("note written");
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::copy_back(int target, off_t length) {
  std::string buffer(redaction_piece(), '\0');
  if (::lseek(target, 0, SEEK_SET) != 0) {
    return redaction_step_failure("could not overwrite " + file_ + " in place", errno);
  }
  for (off_t offset = 0; offset < length;) {
    const auto want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer.size()), length - offset));
    auto got = fs::read_at(fd(), buffer.data(), want, offset);
    if (!got) return redaction_step_failure("could not read " + path_, got.error());
    if (*got == 0) return redaction_step_failure("could not read " + path_, EIO);
    const fs::WriteOutcome written = fs::write_fully(target, std::string_view(buffer.data(), *got));
    if (written.error != 0) return redaction_step_failure("could not overwrite " + file_ + " in place", written.error);
    offset += static_cast<off_t>(*got);
    redaction_step("copied back");
  }
  if (::ftruncate(target, length) != 0) return redaction_step_failure("could not cut " + file_ + " to length", errno);
  if (auto synced = fs::sync_fd(target)) return redaction_step_failure("could not sync " + file_, synced.value());
  redaction_step("file synced");
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::drop_note() {
  const std::string note = redaction_note_path(file_);
  if (::unlink(note.c_str()) != 0 && errno != ENOENT) return redaction_step_failure("could not remove " + note, errno);
  // Gone for good before anyone appends again: a note back after a power cut would copy
  // the copy back over their records.
  if (auto synced = fs::sync_dir(folder_of(file_))) {
    return redaction_step_failure("could not sync the folder " + folder_of(file_), synced.value());
  }
  noted_ = false;
  redaction_step("note removed");
  return {};
}

std::expected<void, RedactionIoError> RedactionCopy::copy_over_file(int target, const struct stat& status,
                                                                    off_t length) {
  if (auto noted = write_note(status, length); !noted) return noted;
  if (auto copied = copy_back(target, length); !copied) return copied;
  return drop_note();
}

std::expected<bool, RedactionIoError> RedactionCopy::finish_interrupted(const struct stat* locked) {
  struct stat st {};
  if (::lstat(redaction_note_path(file_).c_str(), &st) != 0) return false;
  const std::optional<Note> note = read_note(redaction_note_path(file_));
  struct stat mine {};
  if (::fstat(fd(), &mine) != 0) return redaction_step_failure("could not read the status of " + path_, errno);
  // Only a complete note of this very file, with its complete copy, is carried out.
  const bool owed = note && locked != nullptr && note->identity == fs::identity_of(*locked) &&
                    mine.st_size >= note->length;
  if (owed) {
    auto target = fs::open_regular_file(file_, O_WRONLY);
    if (!target) {
      return redaction_step_failure("could not open it to finish a redaction a crash interrupted",
                                    target.error().error);
    }
    if (fs::identity_of(target->status) != note->identity) {
      return Failure(RedactionIoError{false, false, "it was replaced while a redaction a crash interrupted was finished"});
    }
    noted_ = true;
    if (auto copied = copy_back(target->fd.get(), note->length); !copied) return std::unexpected(copied.error());
  }
  if (auto dropped = drop_note(); !dropped) return std::unexpected(dropped.error());
  return owed;
}

}  // namespace korvane
