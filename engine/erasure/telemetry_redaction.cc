/*
 * Finds erased ids in JSON-lines telemetry text and rewrites only the lines that hold them.
 * erased_id_patterns turns the erased set into byte patterns. TelemetryLineRedaction keeps those
 * patterns and a reference to the set, so the set must outlive it. redact jumps from one pattern
 * hit to the next and passes each hit's whole line to redact_line. redact_line either rewrites the
 * record's id array or replaces the bytes.
 */
#include "engine/erasure/telemetry_redaction.h"

#include <nlohmann/json.hpp>

#include "platform/text/utf8.h"

namespace korvane {

std::vector<std::string> erased_id_patterns(const ErasedIdSet& erased) {
  std::vector<std::string> patterns;
  for (const std::string& id : erased) {
    // The id is dumped as a JSON string with non-ASCII left as is and invalid UTF-8 replaced. For
    // example, a"b dumps as "a\"b", and the surrounding quotes are then cut off.
    const std::string quoted = nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    patterns.push_back(quoted.substr(1, quoted.size() - 2));
    // The raw id is added only when escaping changed it and it has no line feed, so no pattern can
    // span two lines.
    if (patterns.back() != id && id.find('\n') == std::string::npos) patterns.push_back(id);
  }
  return patterns;
}

TelemetryLineRedaction::TelemetryLineRedaction(const ErasedIdSet& erased)
    : erased_(erased), patterns_(erased_id_patterns(erased)) {}

bool TelemetryLineRedaction::redact(std::string_view lines, std::string& out) const {
  bool changed = false;
  size_t pos = 0;
  while (pos < lines.size()) {
    // The returned offset is one past the end of the first match, counted from pos.
    const auto end = patterns_.first_end(lines.substr(pos));
    if (!end) {
      out.append(lines.substr(pos));
      break;
    }
    // The line around the first occurrence (the patterns hold no line feed).
    const size_t inside = pos + *end - 1;
    const size_t before = lines.rfind('\n', inside);
    // pos always starts a line, so a line feed found before pos means the hit's line begins at
    // pos.
    const size_t start = before == std::string_view::npos || before < pos ? pos : before + 1;
    const size_t stop = std::min(lines.find('\n', inside), lines.size());
    out.append(lines.substr(pos, start - pos));
    const std::string_view line = lines.substr(start, stop - start);
    if (auto rewritten = redact_line(line)) {
      out.append(*rewritten);
      changed = true;
    } else {
      out.append(line);
    }
    if (stop < lines.size()) out.push_back('\n');
    // When stop is the end of the text, this moves pos past it and the loop ends.
    pos = stop + 1;
  }
  return changed;
}

// The line with its erased ids replaced, or nothing when it is to be copied unchanged.
std::optional<std::string> TelemetryLineRedaction::redact_line(std::string_view line) const {
  // Invalid UTF-8 is not parsed; it falls through to byte replacement.
  if (text::is_valid_utf8(line)) {
    // With exceptions off, a parse failure yields a discarded value, which is not an object.
    auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
      // A record: the ids it lists are the ones to go.
      auto ids = value.find("result_stable_ids");
      if (ids == value.end() || !ids->is_array()) return std::nullopt;
      bool changed = false;
      for (auto& element : *ids) {
        if (element.is_string() && erased_.contains(element.get_ref<const std::string&>())) {
          element = std::string(kErasedMarker);
          changed = true;
        }
      }
      if (!changed) return std::nullopt;
      // The result is compact, with keys in byte order.
      return value.dump();
    }
  }
  // Not a record: no erased id's bytes stay in it.
  std::string replaced = patterns_.replace_all(line, kErasedMarker);
  if (replaced == line) return std::nullopt;
  return replaced;
}

std::string redact_jsonl_bytes(std::string_view input, const ErasedIdSet& erased) {
  std::string out;
  out.reserve(input.size());
  TelemetryLineRedaction(erased).redact(input, out);
  return out;
}

}  // namespace korvane
