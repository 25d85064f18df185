// One model file downloaded into its ".partial" file with at most 3 attempts (sleeps of
// 1 s and 2 s between them, or what a "Retry-After" asks, up to a cap). Two policies: the
// sentence embedder's resumes with "Range" and retries only transport failures, stalls,
// broken bodies and 408/429/5xx answers; the cross-encoder's accepts only 200, writes from
// the start every time and retries every failure. A caller's `cancelled` ends an attempt
// or a sleep at once (Cancelled), and no further attempt is made.
//
// download_verified then checks the file against its digest. Bytes that cannot be
// trusted to be one whole file (appended to a partial file, a partial file the server
// calls complete with 416, a body of unknown length, an answer to a resumption that starts
// elsewhere) get one more chance: a body of unknown length is first resumed, and then the
// file starts over from byte 0, once.
#pragma once

#include <chrono>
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
  // The longest wait between attempts that a "Retry-After" may ask for.
  std::chrono::milliseconds retry_after_cap{60000};
};

inline constexpr size_t kFirstBytes = 64;

struct Downloaded {
  uint64_t bytes = 0;  // written by the successful attempt
  // The server answered a resumption with 416: the partial file already holds every
  // byte it has. The caller's digest check decides whether it is the file.
  bool range_already_complete = false;
  bool resumed = false;      // the successful attempt appended to bytes received before
  bool length_known = true;  // its answer said how long its body was
  std::string content_type;  // of its answer
  std::string first_bytes;   // of its answer's body, at most kFirstBytes
};

struct Failure {
  enum class Kind {
    Network,   // the last attempt's `http` error, after `attempts` attempts
    CacheIo,   // `path`, `io`
    Cancelled,
    BadRange,  // the answer to a resumption does not start at the byte asked for
    Mismatch,  // download_verified: the file's digest is `actual`; `message` says what came
  };
  Kind kind = Kind::Network;
  uint32_t attempts = 0;
  std::string message;   // Network, BadRange: the last attempt's error text
  http::HttpError http;  // Network: the last attempt's error
  std::string path;      // CacheIo
  IoError io;            // CacheIo
  std::string actual;    // Mismatch
};

std::expected<Downloaded, Failure> download(const Request& request);

struct Verified {
  uint64_t bytes = 0;  // written by the final attempt
  std::string sha256;
};

// download, then the digest of the partial file, with the second chances above. A
// mismatch removes the partial file.
std::expected<Verified, Failure> download_verified(const Request& request, std::string_view digest);

// "Authorization: Bearer <token>", scoped to the endpoint's origin; none when the token
// is unset or the endpoint is not an http(s) URL.
std::optional<http::ScopedHeader> bearer_header(const std::optional<std::string>& token, std::string_view endpoint,
                                                bool allow_insecure_loopback);

}  // namespace korvane::model_download
