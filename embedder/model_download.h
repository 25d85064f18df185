// One model file downloaded into its ".partial" file with at most 3 attempts (sleeps of
// 1 s and 2 s between them). Two policies: the sentence embedder's resumes with "Range"
// and retries only transport failures, broken bodies and 408/429/5xx answers; the
// cross-encoder's accepts only 200, writes from the start every time and retries every
// failure. A caller's `cancelled` ends an attempt or a sleep at once (Cancelled), and no
// further attempt is made.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "embedder/embedder_load_error.h"
#include "embedder/loader.h"
#include "platform/http/http_get.h"

namespace korvane::model_download {

enum class Policy { Resumable, WholeFileOnly };

struct Request {
  std::string url;
  std::filesystem::path partial_path;
  http::GetOptions http;  // its `cancelled` also cuts the sleeps between attempts short
  Policy policy = Policy::Resumable;
  loader::Sleeper sleep;
};

struct Downloaded {
  uint64_t bytes = 0;  // written by the successful attempt
  // The server answered a resumption with 416: the partial file already holds every
  // byte it has. The caller's digest check decides whether it is the file.
  bool range_already_complete = false;
};

struct Failure {
  enum class Kind { Network, CacheIo, Cancelled };
  Kind kind = Kind::Network;
  uint32_t attempts = 0;
  std::string message;        // Network: the last attempt's error text
  std::string path;           // CacheIo
  IoError io;                 // CacheIo
};

std::expected<Downloaded, Failure> download(const Request& request);

// "Authorization: Bearer <token>", scoped to the endpoint's origin; none when the token
// is unset or the endpoint is not an http(s) URL.
std::optional<http::ScopedHeader> bearer_header(const std::optional<std::string>& token, std::string_view endpoint,
                                                bool allow_insecure_loopback);

}  // namespace korvane::model_download
