// The failure of loading the cross-encoder: its one user keeps a device-policy error, and
// otherwise describe() as the reason reranking is the identity.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "embedder/device_types.h"
#include "embedder/embedder_load_error.h"

namespace korvane {

class RerankerLoadError {
 public:
  struct DevicePolicy {
    RerankerDevicePolicyError error;
  };
  struct CacheDirUnavailable {};
  struct CacheIo {
    std::string path;
    IoError source;
  };
  struct Network {
    std::string source;  // the last attempt's error, e.g. "unexpected status 404"
    std::string help;    // where the files are looked for, and how to place them there
  };
  struct ChecksumMismatch {
    std::string file;
    std::string expected;
    std::string actual;
    std::string url;       // where the bytes came from (they are gone)
    std::string answered;  // what the answer was, when it says more than its digest
  };
  struct DimensionMismatch {
    uint64_t expected = 0;
    uint64_t got = 0;
  };
  struct Tokenizer {
    std::string message;
  };
  struct Model {
    std::string message;
  };
  struct LockTimeout {
    std::string path;
    uint64_t secs = 0;
  };
  // The caller cut the load short (a fetch or a wait for the cache's lock): nothing is
  // decided about the model.
  struct Interrupted {};
  // The hub answered 401 or 403 to the last attempt.
  struct AccessRefused {
    std::string url;
    int status = 0;
    bool token_set = false;
    std::string model_id;
  };
  using Value = std::variant<DevicePolicy, CacheDirUnavailable, CacheIo, Network, ChecksumMismatch,
                             DimensionMismatch, Tokenizer, Model, LockTimeout, Interrupted, AccessRefused>;

  // Made from any of its kinds.
  template <class Kind>
    requires std::is_constructible_v<Value, Kind&&>
  RerankerLoadError(Kind&& kind) : value_(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  const Value& value() const { return value_; }
  template <class Kind>
  const Kind* as() const {
    return std::get_if<Kind>(&value_);
  }
  const char* kind_name() const;
  std::string describe() const;

 private:
  Value value_;
};

}  // namespace korvane
