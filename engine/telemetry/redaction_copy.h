// The redacted copy of a telemetry file, "<file>.redact.tmp" beside it, and the note
// "<file>.redact.note" that lets a copy back in place survive a crash.
//
// One redaction of a file runs at a time: its copy is held under an advisory lock of its
// own from before the rewrite reads the file until the copy is renamed over the file or
// removed. What stands at the copy's name and is not a copy this user may take over (a
// symbolic link, another user's file, a file with other names, anything but a regular
// file) is removed first, never written through; a copy left by a crash is taken over.
//
// A file with other hard links is redacted in place. The copy, complete and synced, is
// named first in the note (the file's device and inode and the copy's length), which is
// synced with its folder; then the copy is written over the file, which is cut to length
// and synced; then the note goes, then the copy. A crash anywhere leaves the file as it
// was (no note yet) or a complete copy with its note: the next redaction of the file, or
// the next append to it, copies it back before anything else, and a copy without a note
// is dropped.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process/unique_fd.h"

namespace korvane {

// Why a telemetry file could not be redacted.
struct RedactionIoError {
  bool not_found = false;    // nothing at the path
  bool not_regular = false;  // the path names something other than a regular file
  std::string message;
  bool busy = false;  // another redaction of the file holds its copy
};

// "<what>: <the system's words for error_number>", a failure of a step of the redaction
// that is about something other than the file itself (never "not found").
std::unexpected<RedactionIoError> redaction_step_failure(std::string what, int error_number);

// "<file>.redact.tmp" and "<file>.redact.note" beside the file (".redact.tmp" and
// ".redact.note" when the path has no file name).
std::string redaction_temp_path(const std::string& file);
std::string redaction_note_path(const std::string& file);

// Whether a copy or a note of `file` stands beside it (left by a crash, or a redaction
// running now).
bool redaction_leftovers(const std::string& file);

class RedactionCopy {
 public:
  // Takes the copy of `file`, waiting up to `patience` for another redaction of it to let
  // it go (`busy` in the error when it did not).
  static std::expected<RedactionCopy, RedactionIoError> take(const std::string& file,
                                                             std::chrono::milliseconds patience);

  RedactionCopy(RedactionCopy&& other) noexcept;
  RedactionCopy& operator=(RedactionCopy&&) = delete;
  RedactionCopy(const RedactionCopy&) = delete;
  // Removes the copy, unless it was renamed over the file or a note still names it.
  ~RedactionCopy();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Empty, for a new copy.
  std::expected<void, RedactionIoError> clear();

  // Renames the copy over the file: the copy is the file from then on, and its lock goes.
  // Then the folder is to be synced (sync_folder), once the file's lock is let go too.
  std::expected<void, RedactionIoError> rename_over_file();
  std::expected<void, RedactionIoError> sync_folder() const;

  // With the file locked by the caller: writes the copy's first `length` bytes over the
  // file (`target`, open for writing, whose status is `status`) the crash-safe way above.
  std::expected<void, RedactionIoError> copy_over_file(int target, const struct stat& status, off_t length);

  // With the file at the path locked by the caller (its status `locked`; null when no file
  // is there): finishes a copy back that a crash interrupted when the note names that
  // file, and drops a note that names another file or that was never completed. True
  // when the file was written.
  std::expected<bool, RedactionIoError> finish_interrupted(const struct stat* locked);

 private:
  RedactionCopy(std::string file, std::string path, process::UniqueFd fd);
  std::expected<void, RedactionIoError> write_note(const struct stat& status, off_t length);
  std::expected<void, RedactionIoError> copy_back(int target, off_t length);
  std::expected<void, RedactionIoError> drop_note();

  std::string file_;
  std::string path_;  // empty once renamed over the file
  process::UniqueFd fd_;
  bool noted_ = false;  // a note names the copy: it stays for whoever finishes the job
};

// For tests: called at every step of a redaction that writes (its name), each piece it
// copies included, and the size of those pieces.
struct RedactionSteps {
  std::function<void(std::string_view step)> at;
  size_t piece = size_t{1} << 20;
};
void set_redaction_steps_for_tests(RedactionSteps steps);
void redaction_step(std::string_view step);
size_t redaction_piece();

// The folder of a path ("." when it has none).
std::string folder_of(const std::string& path);

}  // namespace korvane
