// Appending one record to a telemetry file: the file is opened (created with mode 0666
// before the umask when missing), checked, locked (telemetry_file_lock.h, waiting as long
// as the caller allows: a search a short while, without any lock of the engine's held),
// found still at its path, a redaction in place that a crash interrupted finished first
// (interrupted_redaction.h), then written without a buffer of its own and closed. A file that does not end with a
// line feed (a record cut short by a crash) gets one first, so the record starts a line
// of its own; a write that fails halfway is taken back (the file is cut back to its
// length before it, or, when a writer that takes no lock appended meanwhile, the piece is
// ended with a line feed).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/telemetry/telemetry_file_lock.h"
#include "platform/fs/regular_file.h"
#include "platform/process/unique_fd.h"

namespace korvane {

// Why a record was not written.
struct AppendFailure {
  std::string reason;
  // The file is one `refuse` names, or it stayed locked: unlike a file that cannot be
  // written, something a search says on the standard error.
  bool refused = false;
};

// Why a path is not a file records can be appended to.
std::string refusal_reason(const fs::RegularFileRefusal& refusal);

// A telemetry file open for appending, its lock held until the record is written or the
// file let go.
class HeldTelemetryFile {
 public:
  HeldTelemetryFile(HeldTelemetryFile&&) noexcept = default;
  HeldTelemetryFile& operator=(HeldTelemetryFile&&) noexcept = default;

 private:
  friend std::expected<HeldTelemetryFile, AppendFailure> hold_for_append(const std::string&, const OpenedFileCheck&,
                                                                         std::chrono::milliseconds);
  friend std::optional<AppendFailure> append_lines(HeldTelemetryFile&, std::string, uint64_t*);
  friend std::optional<MarkedTelemetryFile> held_file_position(const HeldTelemetryFile&);
  explicit HeldTelemetryFile(process::UniqueFd fd) : fd_(std::move(fd)) {}
  process::UniqueFd fd_;
};

// Opens the file at `path` for appending and takes its lock, waiting at most `patience`
// for it, unless `refuse` names the file the open reached.
std::expected<HeldTelemetryFile, AppendFailure> hold_for_append(const std::string& path, const OpenedFileCheck& refuse,
                                                                std::chrono::milliseconds patience);

// For tests: called when an append begins to wait for the file's lock.
void set_append_wait_for_tests(std::function<void()> waiting);

// Appends `lines` (each ending with a line feed) to the held file, and lets it go; `end`,
// when given, receives the file's length after them.
std::optional<AppendFailure> append_lines(HeldTelemetryFile& file, std::string lines, uint64_t* end = nullptr);

// The compact JSON text of `value` and a line feed, appended: `first` (lines, possibly
// none) then the record.
std::optional<AppendFailure> append_record(HeldTelemetryFile& file, const nlohmann::json& value,
                                           std::string_view first = {}, uint64_t* end = nullptr);

// The held file and its length now; nothing when its status cannot be read.
std::optional<MarkedTelemetryFile> held_file_position(const HeldTelemetryFile& file);

// Whether the file at `now` is to take the database's mark (telemetry_mark.h) before its
// next record: it is not the file `marked` (the one the sink last marked), or it was cut
// shorter than its records left it (emptied, or its end torn off), which may have taken
// the mark.
bool needs_mark(const std::optional<MarkedTelemetryFile>& marked, const MarkedTelemetryFile& now);

// Both at once.
std::optional<AppendFailure> append_jsonl(const std::string& path, const nlohmann::json& value,
                                          const OpenedFileCheck& refuse = {},
                                          std::chrono::milliseconds patience = kAppendPatience);

}  // namespace korvane
