// The failure of loading the default sentence embedder: fetching its files (loader) or
// building the model from them (sentence embedder), or attesting its device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane {

// An I/O failure: its kind (an errno-style code) and its own text.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_code(std::error_code code);  // text "<strerror> (os error N)"
  static IoError custom(std::errc kind, std::string text);
};

class EmbedderLoadError {
 public:
  struct NetworkUnavailable {
    uint32_t attempts = 0;
    std::string source;  // the text of the last attempt's error
    // What to do without the network (where the files are looked for and how to put
    // them there); printed after the error when not empty.
    std::string offline_help;
  };
  struct ChecksumMismatch {
    std::string path;  // of a download: its URL (the received bytes are gone)
    std::string expected;
    std::string actual;
    // What the answer was when it says more than its digest (a page in the file's
    // place); printed after the digests when not empty.
    std::string answered;
  };
  struct DimensionMismatch {
    uint32_t expected = 0;
    uint32_t got = 0;
  };
  struct DeviceUnavailable {
    std::string requested;
    std::string reason;
  };
  struct CacheIo {
    std::string path;
    IoError source;
  };
  struct ModelDeserialize {
    std::string message;
  };
  struct DeviceInit {
    std::string message;
  };
  struct TokenizerLoad {
    std::string message;
  };
  struct LockTimeout {
    std::string path;
    uint64_t secs = 0;
  };
  // The caller cut the fetch short (a download, a sleep between attempts or the wait for
  // the cache's lock): nothing was placed in the cache by the step it stopped.
  struct Interrupted {};
  // The hub answered 401 or 403: the network works, the access token does not.
  struct AccessRefused {
    std::string url;
    int status = 0;
    bool token_set = false;  // HF_TOKEN was set
    std::string model_id;
  };
  // In the order of the kinds; index() gives the kind's position.
  using Value = std::variant<NetworkUnavailable, ChecksumMismatch, DimensionMismatch, DeviceUnavailable, CacheIo,
                             ModelDeserialize, DeviceInit, TokenizerLoad, LockTimeout, Interrupted, AccessRefused>;

  // Made from any of its kinds.
  template <class Kind>
    requires std::is_constructible_v<Value, Kind&&>
  EmbedderLoadError(Kind&& kind) : value_(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  static EmbedderLoadError cache_io(std::string path, IoError source) {
    return CacheIo{std::move(path), std::move(source)};
  }

  const Value& value() const { return value_; }
  template <class Kind>
  const Kind* as() const {
    return std::get_if<Kind>(&value_);
  }
  // "NetworkUnavailable", "ChecksumMismatch", ...
  const char* kind_name() const;
  // The printed form, e.g. "network unavailable after 3 attempts: ...".
  std::string message() const;

 private:
  Value value_;
};

// The text of a 401 or 403 from the hub: that it refused access, and what HF_TOKEN can do.
std::string access_refused_text(std::string_view url, int status, bool token_set, std::string_view model_id);

// What a lock time-out adds: who holds the lock, and the setting of the wait.
std::string lock_timeout_advice();

}  // namespace korvane
