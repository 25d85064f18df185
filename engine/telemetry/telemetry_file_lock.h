// The advisory locks of a telemetry file. Every append of this engine, from any process,
// and the last steps of every rewrite take an exclusive flock on the file itself, so a
// rewrite holds appends back while it copies the last records and puts the redacted file
// in place, and no append lands in a file that a rewrite is about to replace.
//
// One redaction of a file runs at a time, whatever name it was reached by: a redaction
// holds the file's redaction lock, an exclusive lock of one byte far past the end of the
// file (an open file description's own fcntl lock, which neither flock nor appends
// meet), from before it reads the file until it is done. Both locks are waited for by
// polling, never by a call that could block without end.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvane {

// How long an append waits for a rewrite (or another program) to let the file go, and how
// long a rewrite waits for appends and for another rewrite of the same file.
inline constexpr std::chrono::milliseconds kAppendPatience{10'000};
// How long a search waits for the file before it drops its record: a search never waits
// for another search's wait.
inline constexpr std::chrono::milliseconds kSearchAppendPatience{1'000};
inline constexpr std::chrono::milliseconds kRewritePatience{30'000};

// Takes the exclusive advisory lock of the open file `fd`, trying until `patience` has
// passed: 0 once held, ETIMEDOUT when it stayed held elsewhere, or the system's error.
int lock_within(int fd, std::chrono::milliseconds patience);

// Takes the redaction lock of the file open for writing as `fd`, trying until `patience`
// has passed: 0 once held (until the descriptor's open file is closed), ETIMEDOUT when
// another redaction kept it, or the system's error.
int lock_redaction_within(int fd, std::chrono::milliseconds patience);

// Whether `path` still names the open file whose status is `status` (it was not renamed
// over, removed or replaced meanwhile).
bool still_named(const std::string& path, const struct stat& status);

// What a telemetry file (its resolved path, and the status of the file there, null when
// none is) is, when it is a file telemetry is never written to: one of the database's own
// files ("the write-ahead log of the database this engine holds (...)"), say. Asked when a
// sink is installed, and of the file each append or redaction opens.
using OpenedFileCheck = std::function<std::optional<std::string>(const std::string& file, const struct stat* status)>;

// A telemetry file and its length: the one the sink last wrote the database's mark into,
// and where its last record ended (telemetry_append.h).
struct MarkedTelemetryFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t end = 0;
};

// Why such a file is not written to: "it is now <what>, which the engine never writes
// telemetry to".
std::string never_written_words(const std::string& what);

// "it stayed locked by another process for 10 s" and the like.
std::string stayed_locked_words(std::chrono::milliseconds patience);

}  // namespace korvane
