// Redaction of erased stable ids from the lines of a JSON-lines telemetry file. In a line
// that is a JSON object, every string element of its "result_stable_ids" array that names
// an erased id becomes "[erased]" (the object is written again, compact, keys in byte
// order). Any other line that holds an erased id (a record cut short by a crash or a full
// disk, two records run together, a line that is not JSON) has every occurrence of the
// id's bytes replaced by "[erased]". Lines that hold no erased id are copied byte for byte
// without being parsed: a byte search finds the few that do.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/text/byte_patterns.h"

namespace korvane {

using ErasedIdSet = std::unordered_set<std::string>;

inline constexpr std::string_view kErasedMarker = "[erased]";
inline constexpr int kSinkRereads = 8;

// The bytes under which an erased id can stand in a telemetry file: as the engine writes
// it inside a JSON string, and as it is when that differs (and fits in one line).
std::vector<std::string> erased_id_patterns(const ErasedIdSet& erased);

class TelemetryLineRedaction {
 public:
  explicit TelemetryLineRedaction(const ErasedIdSet& erased);

  // The bytes of the erased ids: a text that holds none of them needs no redaction.
  const text::BytePatterns& patterns() const { return patterns_; }

  // Appends `lines` to `out`, redacted: whole lines, each ending with "\n", except that
  // the last may lack it (the piece a file ends with is redacted like a line). True when
  // anything changed.
  bool redact(std::string_view lines, std::string& out) const;

 private:
  std::optional<std::string> redact_line(std::string_view line) const;

  const ErasedIdSet& erased_;
  text::BytePatterns patterns_;
};

// The whole of `input` redacted.
std::string redact_jsonl_bytes(std::string_view input, const ErasedIdSet& erased);

struct RedactionIoError {
  bool not_found = false;    // nothing at the path
  bool not_regular = false;  // the path names something other than a regular file
  std::string message;
};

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

}  // namespace korvane
