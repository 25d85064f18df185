#include "engine/telemetry/telemetry_append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/telemetry/interrupted_redaction.h"
#include "platform/fs/regular_file.h"

namespace korvane {

namespace {

// Opens the file for appending, readable too where it may be, so its last byte can be seen.
std::expected<fs::OpenedFile, fs::RegularFileRefusal> open_for_append(const std::string& path) {
  auto opened = fs::open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!opened && opened.error().error == EACCES) return fs::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  return opened;
}

// Whether the file's last byte is something other than a line feed.
bool ends_mid_line(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  auto read = fs::read_at(fd, &last, 1, size - 1);
  return read && *read == 1 && last != '\n';
}

// A write that stopped halfway: the file back to its length before it when nobody else
// appended meanwhile, else the piece ended so that the next record starts a line.
void take_back(int fd, off_t before, size_t written) {
  if (written == 0) return;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_size == before + static_cast<off_t>(written) && ::ftruncate(fd, before) == 0) {
    return;
  }
  (void)fs::write_fully(fd, "\n");
}

// With the file locked: an in-place redaction that a crash interrupted, finished before
// the file takes anything more. False while another redaction holds the file (it finishes
// the job first).
std::expected<bool, std::string> finish_interrupted(const std::string& path, int locked_fd,
                                                    const struct stat& locked) {
  if (!holds_redaction_note(locked_fd)) return true;
  // Written at offsets, through a descriptor of its own (the one held appends).
  auto file = fs::open_regular_file(path, O_RDWR);
  if (!file) return std::unexpected(refusal_reason(file.error()));
  if (fs::identity_of(file->status) != fs::identity_of(locked)) return false;
  if (const int error = lock_redaction_within(file->fd.get(), std::chrono::milliseconds(0))) {
    if (error == ETIMEDOUT) return false;
    return std::unexpected(std::string(std::strerror(error)));
  }
  auto finished = finish_interrupted_redaction(path, file->fd.get());
  if (!finished) return std::unexpected(finished.error().message);
  return true;
}

std::function<void()>& append_wait() {
  static std::function<void()> waiting;
  return waiting;
}

// Whether another holds the file's lock now (taking it when not).
bool locked_elsewhere(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

}  // namespace

void set_append_wait_for_tests(std::function<void()> waiting) { append_wait() = std::move(waiting); }

std::string refusal_reason(const fs::RegularFileRefusal& refusal) {
  if (refusal.error != 0) return std::strerror(refusal.error);
  if (refusal.type == S_IFDIR) return std::strerror(EISDIR);
  return "it is " + std::string(fs::file_type_words(refusal.type)) +
         ", not a regular file: telemetry goes only to a regular file (or to a path where one can be created)";
}

std::expected<HeldTelemetryFile, AppendFailure> hold_for_append(const std::string& path, const OpenedFileCheck& refuse,
                                                                std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const auto past_deadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
  while (true) {
    auto opened = open_for_append(path);
    if (!opened) return std::unexpected(AppendFailure{refusal_reason(opened.error())});
    const int fd = opened->fd.get();
    if (refuse) {
      if (auto what = refuse(path, &opened->status)) return std::unexpected(AppendFailure{never_written_words(*what), true});
    }
    if (append_wait() && locked_elsewhere(fd)) append_wait()();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (const int error = lock_within(fd, std::max(left, std::chrono::milliseconds(0)))) {
      if (error == ETIMEDOUT) return std::unexpected(AppendFailure{stayed_locked_words(patience), true});
      return std::unexpected(AppendFailure{std::strerror(error)});
    }
    // A rewrite that held the lock may have put another file at the path: that one then.
    if (!still_named(path, opened->status)) {
      if (past_deadline()) return std::unexpected(AppendFailure{"it kept being replaced", true});
      continue;
    }
    auto ready = finish_interrupted(path, fd, opened->status);
    if (!ready) return std::unexpected(AppendFailure{ready.error()});
    if (!*ready) {
      if (past_deadline()) return std::unexpected(AppendFailure{stayed_locked_words(patience), true});
      opened->fd.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return HeldTelemetryFile(std::move(opened->fd));
  }
}

std::optional<MarkedTelemetryFile> held_file_position(const HeldTelemetryFile& file) {
  struct stat now {};
  if (::fstat(file.fd_.get(), &now) != 0) return std::nullopt;
  return MarkedTelemetryFile{static_cast<uint64_t>(now.st_dev), static_cast<uint64_t>(now.st_ino),
                             static_cast<uint64_t>(now.st_size)};
}

bool needs_mark(const std::optional<MarkedTelemetryFile>& marked, const MarkedTelemetryFile& now) {
  return !marked || marked->device != now.device || marked->inode != now.inode || now.end < marked->end ||
         now.end == 0;
}

std::optional<AppendFailure> append_record(HeldTelemetryFile& file, const nlohmann::json& value,
                                           std::string_view first, uint64_t* end) {
  return append_lines(
      file, std::string(first) + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", end);
}

std::optional<AppendFailure> append_lines(HeldTelemetryFile& file, std::string lines, uint64_t* end) {
  const int fd = file.fd_.get();
  struct stat now {};
  if (::fstat(fd, &now) != 0) return AppendFailure{std::strerror(errno)};
  const std::string line = ends_mid_line(fd, now.st_size) ? "\n" + lines : std::move(lines);
  const fs::WriteOutcome written = fs::write_fully(fd, line);
  if (written.error != 0) {
    take_back(fd, now.st_size, written.written);
    return AppendFailure{std::strerror(written.error)};
  }
  if (end != nullptr) *end = static_cast<uint64_t>(now.st_size) + line.size();
  if (::close(file.fd_.release()) != 0) return AppendFailure{std::strerror(errno)};
  return std::nullopt;
}

std::optional<AppendFailure> append_jsonl(const std::string& path, const nlohmann::json& value,
                                          const OpenedFileCheck& refuse, std::chrono::milliseconds patience) {
  auto held = hold_for_append(path, refuse, patience);
  if (!held) return held.error();
  return append_record(*held, value);
}

}  // namespace korvane
