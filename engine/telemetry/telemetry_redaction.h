// Redaction of erased stable ids from the lines of a JSON-lines telemetry file. A line that
// is a JSON object whose erased ids all stand in its "result_stable_ids" array is a
// record: every string element of that array that names an erased id becomes "[erased]"
// (the object is written again, compact, keys in byte order). Any other line that holds
// an erased id (a record cut short by a crash or a full disk, two records run together, an
// object that holds one anywhere else, a line that is not JSON, a line longer than 4 MiB)
// has every occurrence of the id's bytes replaced by "[erased]". Lines that hold no erased
// id are copied byte for byte without being parsed: a byte search finds the few that do,
// in one pass over the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/byte_patterns.h"

namespace korvane {

using ErasedIdSet = std::unordered_set<std::string>;

inline constexpr std::string_view kErasedMarker = "[erased]";
// The longest line read as a whole: a longer one is redacted by its bytes as it streams by.
inline constexpr size_t kLongestParsedLine = size_t{4} << 20;

// Whether `id` has the form of a stable id: "l:" and a logical id (not empty, without the
// record separator U+001E), or "h:" and 64 lowercase hexadecimal digits.
bool has_stable_id_form(std::string_view id);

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
  // anything changed. The places the byte search looked at are added to `cost`.
  bool redact(std::string_view lines, std::string& out, text::BytePatterns::Cost* cost = nullptr) const;

  // `bytes` (part of a line, none of it "\n") with every occurrence of an erased id
  // replaced, up to where the next part could still complete one: that rest, shorter than
  // the longest id, stays in `bytes` (with `last`, nothing stays). True when anything
  // changed.
  bool redact_bytes(std::string& bytes, bool last, std::string& out, text::BytePatterns::Cost* cost = nullptr) const;

 private:
  std::optional<std::string> redact_line(std::string_view line) const;
  bool names_erased_id(const nlohmann::json& value) const;

  const ErasedIdSet& erased_;
  text::BytePatterns patterns_;  // as they stand in the file
  text::BytePatterns ids_;       // as they are, in the text of a parsed value
};

// A telemetry file redacted as it is read, in pieces of any size: memory and time do not
// depend on where its line breaks are. A line up to kLongestParsedLine is redacted whole;
// a longer one by its bytes as it streams by.
class TelemetryStreamRedaction {
 public:
  explicit TelemetryStreamRedaction(const TelemetryLineRedaction& lines) : lines_(lines) {}

  // The next bytes of the file; what is redacted so far is appended to `out`.
  void feed(std::string_view bytes, std::string& out);
  // The end of the file: the piece it ends with, redacted like a line.
  void finish(std::string& out);
  // From the start again (the file was cut shorter under the redaction).
  void restart();

  bool changed() const { return changed_; }
  // The bytes held back at most (a line being read), and the places the byte search and
  // the search for line breaks looked at.
  size_t most_held() const { return most_held_; }
  uint64_t examined() const { return cost_.examined; }

 private:
  void hold(std::string_view bytes, std::string& out);
  void feed_long_line(std::string_view& bytes, std::string& out);

  const TelemetryLineRedaction& lines_;
  std::string pending_;  // the line being read, when it is short so far
  bool long_line_ = false;
  bool changed_ = false;
  size_t most_held_ = 0;
  text::BytePatterns::Cost cost_;
};

// The whole of `input` redacted.
std::string redact_jsonl_bytes(std::string_view input, const ErasedIdSet& erased);

}  // namespace korvane
