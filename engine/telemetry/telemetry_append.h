// Appending one record to a telemetry file: the file is opened (created with mode 0666
// before the umask when missing), checked, locked (telemetry_file_lock.h), found still at
// its path, first given back any copy a crash left halfway through a redaction in place,
// then written without a buffer of its own and closed. A file that does not end with a
// line feed (a record cut short by a crash) gets one first, so the record starts a line
// of its own; a write that fails halfway is taken back (the file is cut back to its
// length before it, or, when a writer that takes no lock appended meanwhile, the piece is
// ended with a line feed).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/telemetry/telemetry_file_lock.h"
#include "platform/fs/regular_file.h"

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

// Appends the compact JSON text of `value` and a line feed to `path`, unless `refuse`
// names the file the open reached.
std::optional<AppendFailure> append_jsonl(const std::string& path, const nlohmann::json& value,
                                          const OpenedFileCheck& refuse = {});

}  // namespace korvane
