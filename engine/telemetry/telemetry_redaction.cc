#include "engine/telemetry/telemetry_redaction.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/text/utf8.h"

namespace korvane {

namespace {

constexpr std::string_view kListedIds = "result_stable_ids";

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The place of the first (last) line feed of `bytes`, or npos.
size_t first_line_feed(std::string_view bytes) {
  const void* at = std::memchr(bytes.data(), '\n', bytes.size());
  return at == nullptr ? std::string_view::npos : static_cast<const char*>(at) - bytes.data();
}

size_t last_line_feed(std::string_view bytes) {
  const void* at = ::memrchr(bytes.data(), '\n', bytes.size());
  return at == nullptr ? std::string_view::npos : static_cast<const char*>(at) - bytes.data();
}

}  // namespace

bool has_stable_id_form(std::string_view id) {
  if (id.starts_with("l:")) return id.size() > 2 && id.find("\x1e") == std::string_view::npos;
  if (!id.starts_with("h:") || id.size() != 66) return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> erased_id_patterns(const ErasedIdSet& erased) {
  std::vector<std::string> patterns;
  for (const std::string& id : erased) {
    const std::string quoted = compact(nlohmann::json(id));
    patterns.push_back(quoted.substr(1, quoted.size() - 2));
    if (patterns.back() != id && id.find('\n') == std::string::npos) patterns.push_back(id);
  }
  return patterns;
}

TelemetryLineRedaction::TelemetryLineRedaction(const ErasedIdSet& erased)
    : erased_(erased),
      patterns_(erased_id_patterns(erased)),
      ids_(std::vector<std::string>(erased.begin(), erased.end())) {}

bool TelemetryLineRedaction::redact(std::string_view lines, std::string& out, text::BytePatterns::Cost* cost) const {
  bool changed = false;
  size_t pos = 0;
  while (pos < lines.size()) {
    const auto match = patterns_.find(lines, pos, cost);
    if (!match) {
      out.append(lines.substr(pos));
      break;
    }
    // The line around the occurrence (the patterns hold no line feed).
    const size_t before = last_line_feed(lines.substr(pos, match->start - pos));
    const size_t start = before == std::string_view::npos ? pos : pos + before + 1;
    const size_t stop = std::min(lines.find('\n', match->end()), lines.size());
    out.append(lines.substr(pos, start - pos));
    const std::string_view line = lines.substr(start, stop - start);
    if (auto rewritten = redact_line(line)) {
      out.append(*rewritten);
      changed = true;
    } else {
      out.append(line);
    }
    if (stop < lines.size()) out.push_back('\n');
    pos = stop + 1;
  }
  return changed;
}

bool TelemetryLineRedaction::redact_bytes(std::string& bytes, bool last, std::string& out,
                                          text::BytePatterns::Cost* cost) const {
  bool changed = false;
  size_t pos = 0;
  while (auto match = patterns_.find(bytes, pos, cost)) {
    // A longer id may still begin here and end in the next part.
    if (!last && match->start + patterns_.longest() > bytes.size()) break;
    out.append(bytes, pos, match->start - pos).append(kErasedMarker);
    pos = match->end();
    changed = true;
  }
  const size_t undecided = last ? 0 : std::min(bytes.size(), patterns_.longest() - 1);
  const size_t keep = std::max(pos, bytes.size() - undecided);
  out.append(bytes, pos, keep - pos);
  bytes.erase(0, keep);
  return changed;
}

// Whether any text of `value`, a key or a string, holds an erased id.
bool TelemetryLineRedaction::names_erased_id(const nlohmann::json& value) const {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return ids_.find(value.get_ref<const std::string&>()).has_value();
    case nlohmann::json::value_t::array:
      for (const auto& element : value) {
        if (names_erased_id(element)) return true;
      }
      return false;
    case nlohmann::json::value_t::object:
      for (const auto& [key, element] : value.items()) {
        if (ids_.find(key) || names_erased_id(element)) return true;
      }
      return false;
    default:
      return false;
  }
}

// The line with its erased ids replaced, or nothing when it is to be copied unchanged.
std::optional<std::string> TelemetryLineRedaction::redact_line(std::string_view line) const {
  if (text::is_valid_utf8(line)) {
    auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
      // A record lists its hits' ids in one array: the listed ones that are erased go.
      bool changed = false;
      nlohmann::json listed;  // the array's elements, while the rest of the object is checked
      auto ids = value.find(kListedIds);
      if (ids != value.end() && ids->is_array()) {
        nlohmann::json unlisted = nlohmann::json::array();
        for (auto& element : *ids) {
          if (!element.is_string()) {
            unlisted.push_back(element);
          } else if (erased_.contains(element.get_ref<const std::string&>())) {
            element = std::string(kErasedMarker);
            changed = true;
          }
        }
        listed = std::exchange(*ids, std::move(unlisted));
      }
      // An erased id anywhere else (a line two pieces of records made, say) makes it no
      // record: its bytes go like those of any other line.
      const bool elsewhere = names_erased_id(value);
      if (!listed.is_null()) value[kListedIds] = std::move(listed);
      if (!elsewhere) return changed ? std::optional(compact(value)) : std::nullopt;
    }
  }
  std::string replaced = patterns_.replace_all(line, kErasedMarker);
  if (replaced == line) return std::nullopt;
  return replaced;
}

void TelemetryStreamRedaction::feed(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    if (long_line_) {
      feed_long_line(bytes, out);
      continue;
    }
    const size_t first = first_line_feed(bytes);
    cost_.examined += first == std::string_view::npos ? bytes.size() : first + 1;
    if (first == std::string_view::npos || pending_.size() + first > kLongestParsedLine) {
      // Held until its line ends, or, once it is too long to be read whole, redacted by its
      // bytes from here on.
      hold(bytes.substr(0, first == std::string_view::npos ? bytes.size() : first), out);
      bytes.remove_prefix(first == std::string_view::npos ? bytes.size() : first);
      continue;
    }
    if (!pending_.empty()) {
      pending_.append(bytes.substr(0, first + 1));
      changed_ |= lines_.redact(pending_, out, &cost_);
      pending_.clear();
      bytes.remove_prefix(first + 1);
      continue;
    }
    // The whole lines that follow, as many as fit in the longest line read whole.
    const std::string_view window = bytes.substr(0, kLongestParsedLine + 1);
    const size_t last = last_line_feed(window);
    cost_.examined += window.size() - last;
    changed_ |= lines_.redact(bytes.substr(0, last + 1), out, &cost_);
    bytes.remove_prefix(last + 1);
  }
}

void TelemetryStreamRedaction::hold(std::string_view bytes, std::string& out) {
  pending_.append(bytes);
  most_held_ = std::max(most_held_, pending_.size());
  if (pending_.size() <= kLongestParsedLine) return;
  long_line_ = true;
  changed_ |= lines_.redact_bytes(pending_, false, out, &cost_);
}

void TelemetryStreamRedaction::feed_long_line(std::string_view& bytes, std::string& out) {
  const size_t end = first_line_feed(bytes);
  const bool ends = end != std::string_view::npos;
  cost_.examined += ends ? end + 1 : bytes.size();
  pending_.append(bytes.substr(0, ends ? end : bytes.size()));
  most_held_ = std::max(most_held_, pending_.size());
  changed_ |= lines_.redact_bytes(pending_, ends, out, &cost_);
  if (!ends) {
    bytes = {};
    return;
  }
  out.push_back('\n');
  long_line_ = false;
  bytes.remove_prefix(end + 1);
}

void TelemetryStreamRedaction::finish(std::string& out) {
  if (long_line_) {
    changed_ |= lines_.redact_bytes(pending_, true, out, &cost_);
  } else if (!pending_.empty()) {
    changed_ |= lines_.redact(pending_, out, &cost_);
  }
  pending_.clear();
  long_line_ = false;
}

void TelemetryStreamRedaction::restart() {
  pending_.clear();
  long_line_ = false;
  changed_ = false;
}

std::string redact_jsonl_bytes(std::string_view input, const ErasedIdSet& erased) {
  const TelemetryLineRedaction lines(erased);
  TelemetryStreamRedaction stream(lines);
  std::string out;
  out.reserve(input.size());
  stream.feed(input, out);
  stream.finish(out);
  return out;
}

}  // namespace korvane
