#include "engine/erasure/telemetry_redaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/text/utf8.h"

namespace korvane {

namespace {

// The line with every erased id of its "result_stable_ids" replaced, or nothing when the
// line is to be copied unchanged.
std::optional<std::string> redact_line(std::string_view line, const ErasedIdSet& erased) {
  if (erased.empty() || !text::is_valid_utf8(line)) return std::nullopt;
  auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto ids = value.find("result_stable_ids");
  if (ids == value.end() || !ids->is_array() || ids->empty()) return std::nullopt;
  bool changed = false;
  for (auto& element : *ids) {
    if (element.is_string() && erased.contains(element.get_ref<const std::string&>())) {
      element = std::string(kErasedMarker);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return value.dump();
}

RedactionIoError io_error(int error_number) {
  return RedactionIoError{error_number == ENOENT, std::strerror(error_number)};
}

std::expected<std::string, RedactionIoError> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(io_error(saved));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, RedactionIoError> write_synced(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(io_error(saved));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    return std::unexpected(io_error(saved));
  }
  if (::close(fd) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace

std::string redact_jsonl_bytes(std::string_view input, const ErasedIdSet& erased) {
  std::string out;
  out.reserve(input.size());
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) {
      out.append(input.substr(start));
      break;
    }
    std::string_view line = input.substr(start, end - start);
    if (auto rewritten = redact_line(line, erased)) {
      out.append(*rewritten);
    } else {
      out.append(line);
    }
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::string redaction_temp_path(const std::string& sink_path) {
  std::filesystem::path path(sink_path);
  if (!path.has_filename()) return (path / ".redact.tmp").string();
  path += ".redact.tmp";
  return path.string();
}

std::expected<void, RedactionIoError> redact_sink_file(const std::string& sink_path, const ErasedIdSet& erased) {
  auto seen = read_whole(sink_path);
  if (!seen) return std::unexpected(seen.error());
  std::string out = redact_jsonl_bytes(*seen, erased);
  bool stable = false;
  for (int reread = 0; reread < kSinkRereads && !stable; ++reread) {
    auto now = read_whole(sink_path);
    if (!now) return std::unexpected(now.error());
    if (now->size() == seen->size()) {
      stable = true;
    } else if (now->size() > seen->size() && (seen->empty() || seen->back() == '\n') &&
               now->compare(0, seen->size(), *seen) == 0) {
      // Only whole lines were read before, so the appended bytes start a new line.
      out.append(redact_jsonl_bytes(std::string_view(*now).substr(seen->size()), erased));
    } else {
      out = redact_jsonl_bytes(*now, erased);
    }
    seen = std::move(now);
  }
  if (!stable) {
    return std::unexpected(
        RedactionIoError{false, "telemetry sink " + sink_path + " is being appended to faster than it can be redacted"});
  }
  // A file that lists none of the ids stays as it is: rewriting it would only risk the
  // records another writer appends between the last read and the rename.
  if (out == *seen) return {};
  const std::string temp = redaction_temp_path(sink_path);
  if (auto written = write_synced(temp, out); !written) return written;
  if (::rename(temp.c_str(), sink_path.c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace korvane
