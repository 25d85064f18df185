// The redacted copy of a telemetry file. It is made without a name in the file's folder
// and marked as the engine's copy of that file (an extended attribute naming the file's
// device and inode), so a crash while it is written leaves nothing, and the engine never
// takes a file of someone else's for one of its copies. It gets a name,
// "<file>.redact.tmp" beside the file, only for the last steps, holding the file's lock:
// a file the copy replaces is renamed over; a file with other hard links (or whose owner
// the copy could not be given) is overwritten in place.
//
// In place, the steps survive a crash. The copy, complete and synced, is named first in a
// note kept in the file's own extended attribute, where every name of the file finds it:
// the file's device and inode, the copy's name, device, inode and length, and the length
// and SHA-256 of the bytes the copy was made from. Then the file is cut to the copy's
// length, the copy written over it and synced, the note removed, and the copy's name.
// Whatever a crash leaves is finished before the file takes anything more
// (interrupted_redaction.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/telemetry/redaction_error.h"
#include "platform/fs/regular_file.h"
#include "platform/process/unique_fd.h"

namespace korvane {

// "<file>.redact.tmp" beside the file (".redact.tmp" when the path has no file name).
std::string redaction_temp_path(const std::string& file);

// Whether anything stands at the copy's name beside `file`.
bool redaction_copy_left(const std::string& file);

// The extended attributes of the engine's copies and of a file's note.
inline constexpr const char* kCopyMark = "user.korvane.redaction_copy";
inline constexpr const char* kNoteAttribute = "user.korvane.redaction_note";

// A note of an in-place redaction, as kept in the file's attribute.
struct RedactionNote {
  fs::FileIdentity file;
  std::string copy;  // the copy's name, an absolute path
  fs::FileIdentity copy_identity;
  off_t length = 0;           // of the copy
  off_t original_length = 0;  // of the bytes the copy was made from
  std::string original_digest;  // their SHA-256, in hexadecimal
};
std::string note_text(const RedactionNote& note);
std::optional<RedactionNote> parse_note(std::string_view text);

// The identity of the file a copy copies, when `fd` is one of the engine's copies.
std::optional<fs::FileIdentity> copy_mark_of(int fd);

class RedactionCopy {
 public:
  // A new, empty, unnamed copy of the file at `file` (whose status is `original`), held
  // under an advisory lock of its own while it lives, so that it is never taken for one
  // a crash left.
  static std::expected<RedactionCopy, RedactionIoError> create(const std::string& file, const struct stat& original);
  // The copy a note names, opened for reading and writing and locked, when it is still
  // that copy, of at least the noted length.
  static std::optional<RedactionCopy> noted(const std::string& file, const RedactionNote& note);

  RedactionCopy(RedactionCopy&& other) noexcept;
  RedactionCopy& operator=(RedactionCopy&&) = delete;
  RedactionCopy(const RedactionCopy&) = delete;
  // Removes the copy's name, if it got one, it is still the copy's and no note names it.
  ~RedactionCopy();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Empty, for a new copy.
  std::expected<void, RedactionIoError> clear();

  // With the file locked by the caller: renames the copy over the file, which it is from
  // then on. Then the folder is to be synced (sync_folder), once the file's lock is let go.
  std::expected<void, RedactionIoError> rename_over_file();
  std::expected<void, RedactionIoError> sync_folder() const;

  // With the file (open for reading and writing as `target`, whose status is `status`)
  // locked by the caller: writes the copy's first `length` bytes over it, the crash-safe
  // way above; `original_length` and `original_digest` are what the copy was made from.
  std::expected<void, RedactionIoError> copy_over_file(int target, const struct stat& status, off_t length,
                                                       off_t original_length, const std::string& original_digest);

 private:
  RedactionCopy(std::string file, process::UniqueFd fd, bool named);
  std::expected<void, RedactionIoError> give_name();
  std::expected<void, RedactionIoError> remove_name();

  std::string file_;
  std::string path_;  // the name it gets
  process::UniqueFd fd_;
  bool named_ = false;  // the name is the copy's
  bool noted_ = false;  // a note names it: it stays for whoever finishes the job
};

// For tests: called at every step of a redaction that writes (its name), each piece it
// copies included, and the size of those pieces; `fail`, when set, is asked before the
// copy's name is removed and may answer a system error to stand for the removal's.
struct RedactionSteps {
  std::function<void(std::string_view step)> at;
  size_t piece = size_t{1} << 20;
  std::function<int(std::string_view step)> fail;
};
void set_redaction_steps_for_tests(RedactionSteps steps);
void redaction_step(std::string_view step);
int redaction_fault(std::string_view step);
size_t redaction_piece();

// The bytes of the file `fd` from `from` up to `to` (or its end), read in pieces of
// redaction_piece() bytes and handed, with their offset, to `take`, which may answer false
// to stop. The bytes read, or the failure of a read (naming `path`) or of `take`.
using PieceTaker = std::function<std::expected<bool, RedactionIoError>(std::string_view piece, off_t offset)>;
std::expected<off_t, RedactionIoError> read_pieces(int fd, off_t from, off_t to, const std::string& path,
                                                   const PieceTaker& take);

// Writes all of `bytes` to `fd` at `offset`: 0 or the system's error.
int write_all_at(int fd, std::string_view bytes, off_t offset);

// The folder of a path ("." when it has none).
std::string folder_of(const std::string& path);

}  // namespace korvane
