/*
 * Builds the printed text of embedder load failures. IoError pairs an error code with its own
 * text. EmbedderLoadError prints its variant through a visitor with one overload per kind, and
 * kind_name reads a name table by the variant's index, so that table must follow the order of the
 * alternatives. The access-refused and lock-timeout texts are also free functions declared in the
 * header.
 */
#include "embedder/embedder_load_error.h"

#include <cstring>

#include "embedder-api/embedder_error.h"

namespace korvane {

IoError IoError::from_code(std::error_code code) {
  std::string text = code.message();
  // The OS-error suffix is added only for the generic and system categories. A code with value 2
  // there reads "<message> (os error 2)"; other categories keep the bare message.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    text += " (os error " + std::to_string(code.value()) + ")";
  }
  return IoError{code, std::move(text)};
}

// The caller's text is kept as given, with no os-error suffix.
IoError IoError::custom(std::errc kind, std::string text) { return IoError{std::make_error_code(kind), std::move(text)}; }

const char* EmbedderLoadError::kind_name() const {
  static constexpr const char* kNames[] = {"NetworkUnavailable", "ChecksumMismatch", "DimensionMismatch",
                                           "DeviceUnavailable",  "CacheIo",          "ModelDeserialize",
                                           "DeviceInit",         "TokenizerLoad",    "LockTimeout",
                                           "Interrupted",        "AccessRefused"};
  // index() runs 0..10 over the eleven alternatives, matching the eleven names. A new alternative
  // needs a name at the same position.
  return kNames[value_.index()];
}

std::string EmbedderLoadError::message() const {
  struct Printer {
    std::string operator()(const NetworkUnavailable& e) const {
      std::string text = "network unavailable after " + std::to_string(e.attempts) +
                         (e.attempts == 1 ? " attempt: " : " attempts: ") + e.source;
      // The offline help is appended after ". " only when it is non-empty.
      return e.offline_help.empty() ? text : text + ". " + e.offline_help;
    }
    std::string operator()(const ChecksumMismatch& e) const {
      std::string text =
          "checksum mismatch for " + quote_escaped(e.path) + ": expected " + e.expected + ", actual " + e.actual;
      // The extra account of the answer follows "; " only when present.
      return e.answered.empty() ? text : text + "; " + e.answered;
    }
    std::string operator()(const DimensionMismatch& e) const {
      return "model dimension mismatch: expected " + std::to_string(e.expected) + ", got " + std::to_string(e.got);
    }
    std::string operator()(const DeviceUnavailable& e) const {
      return "requested device " + e.requested + " is unavailable: " + e.reason;
    }
    std::string operator()(const CacheIo& e) const {
      // Text from IoError::from_code already carries the "(os error N)" suffix.
      return "cache I/O error at " + quote_escaped(e.path) + ": " + e.source.text;
    }
    std::string operator()(const ModelDeserialize& e) const { return "model deserialize: " + e.message; }
    std::string operator()(const DeviceInit& e) const {
      return "selected embedder device could not be initialized: " + e.message;
    }
    std::string operator()(const TokenizerLoad& e) const { return "tokenizer load: " + e.message; }
    std::string operator()(const LockTimeout& e) const {
      return "timed out acquiring embedder cache lock at " + quote_escaped(e.path) + " after " +
             std::to_string(e.secs) + "s: " + lock_timeout_advice();
    }
    std::string operator()(const Interrupted&) const { return "the download of the model files was interrupted"; }
    std::string operator()(const AccessRefused& e) const {
      return access_refused_text(e.url, e.status, e.token_set, e.model_id);
    }
  };
  // Exactly one overload matches the held alternative.
  return std::visit(Printer{}, value_);
}

std::string access_refused_text(std::string_view url, int status, bool token_set, std::string_view model_id) {
  std::string text = "the model hub refused access to " + std::string(url) + " (HTTP status " + std::to_string(status) +
                     "): ";
  // token_set tells a refused token apart from a missing one. The status, for example 401 or 403,
  // is printed as received.
  if (token_set) {
    return text + "it refused the access token in HF_TOKEN; check that the token is valid and may read " +
           std::string(model_id);
  }
  return text + "set HF_TOKEN to an access token that may read " + std::string(model_id);
}

std::string lock_timeout_advice() {
  return "another process holds the model cache lock, most likely fetching the same files; let it finish, or set "
         "KORVANE_EMBEDDER_LOCK_TIMEOUT_S to wait longer";
}

}  // namespace korvane
