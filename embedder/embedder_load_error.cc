#include "embedder/embedder_load_error.h"

#include <cstring>

#include "embedder-api/embedder_error.h"

namespace korvane {

IoError IoError::from_code(std::error_code code) {
  std::string text = code.message();
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    text += " (os error " + std::to_string(code.value()) + ")";
  }
  return IoError{code, std::move(text)};
}

IoError IoError::custom(std::errc kind, std::string text) { return IoError{std::make_error_code(kind), std::move(text)}; }

const char* EmbedderLoadError::kind_name() const {
  static constexpr const char* kNames[] = {"NetworkUnavailable", "ChecksumMismatch", "DimensionMismatch",
                                           "DeviceUnavailable",  "CacheIo",          "ModelDeserialize",
                                           "DeviceInit",         "TokenizerLoad",    "LockTimeout",
                                           "Interrupted"};
  return kNames[value_.index()];
}

std::string EmbedderLoadError::message() const {
  struct Printer {
    std::string operator()(const NetworkUnavailable& e) const {
      std::string text = "network unavailable after " + std::to_string(e.attempts) + " attempts: " + e.source;
      return e.offline_help.empty() ? text : text + ". " + e.offline_help;
    }
    std::string operator()(const ChecksumMismatch& e) const {
      return "checksum mismatch for " + quote_escaped(e.path) + ": expected " + e.expected + ", actual " + e.actual;
    }
    std::string operator()(const DimensionMismatch& e) const {
      return "model dimension mismatch: expected " + std::to_string(e.expected) + ", got " + std::to_string(e.got);
    }
    std::string operator()(const DeviceUnavailable& e) const {
      return "requested device " + e.requested + " is unavailable: " + e.reason;
    }
    std::string operator()(const CacheIo& e) const {
      return "cache I/O error at " + quote_escaped(e.path) + ": " + e.source.text;
    }
    std::string operator()(const ModelDeserialize& e) const { return "model deserialize: " + e.message; }
    std::string operator()(const DeviceInit& e) const {
      return "selected embedder device could not be initialized: " + e.message;
    }
    std::string operator()(const TokenizerLoad& e) const { return "tokenizer load: " + e.message; }
    std::string operator()(const LockTimeout& e) const {
      return "timed out acquiring embedder cache lock at " + quote_escaped(e.path) + " after " +
             std::to_string(e.secs) + "s";
    }
    std::string operator()(const Interrupted&) const { return "the download of the model files was interrupted"; }
  };
  return std::visit(Printer{}, value_);
}

}  // namespace korvane
