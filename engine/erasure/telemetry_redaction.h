// Redaction of erased stable ids from a JSON-lines telemetry file: every string element
// of a query record's "result_stable_ids" array that names an erased id becomes
// "[erased]". Lines that need no change are copied byte for byte.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvane {

using ErasedIdSet = std::unordered_set<std::string>;

inline constexpr std::string_view kErasedMarker = "[erased]";
inline constexpr int kSinkRereads = 8;

// Rewrites the complete lines of `input`; a final piece without "\n" is copied as is.
std::string redact_jsonl_bytes(std::string_view input, const ErasedIdSet& erased);

struct RedactionIoError {
  bool not_found = false;
  std::string message;
};

// "<sink>.redact.tmp" beside the sink (".redact.tmp" when the path has no file name).
std::string redaction_temp_path(const std::string& sink_path);

// A telemetry file that could not be redacted, with its path as a message names it.
struct FileRedactionFailure {
  std::string path;
  RedactionIoError error;
};

// What one redaction of the telemetry files found.
struct TelemetryRedaction {
  bool any_file = false;                       // a file is remembered or a sink installed
  std::vector<FileRedactionFailure> failures;  // in the order of the files' paths
};

// Reads the sink whole (re-reading up to 8 times while it grows), writes the redacted
// bytes to the temporary file, syncs it and renames it over the sink; a file in which
// nothing is to be redacted is left as it is.
std::expected<void, RedactionIoError> redact_sink_file(const std::string& sink_path, const ErasedIdSet& erased);

}  // namespace korvane
