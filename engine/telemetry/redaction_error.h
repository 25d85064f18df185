// Why a telemetry file could not be redacted.
#pragma once

#include <cstring>
#include <expected>
#include <string>

namespace korvane {

struct RedactionIoError {
  bool not_found = false;    // nothing at the path
  bool not_regular = false;  // the path names something other than a regular file telemetry may go to
  std::string message;
  bool busy = false;  // another redaction of the file holds it
};

// "<what>: <the system's words for error_number>", a failure of a step of the redaction
// that is about something other than the file itself (never "not found").
inline std::unexpected<RedactionIoError> redaction_step_failure(std::string what, int error_number) {
  return std::unexpected(RedactionIoError{false, false, std::move(what) + ": " + std::strerror(error_number)});
}

}  // namespace korvane
