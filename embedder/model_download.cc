/*
 * Downloads one model file into a partial file with up to three attempts and verifies its SHA-256.
 * attempt sends one GET, resuming from the partial file's size when the policy is Resumable, and
 * PartialFileSink decides from the status and Content-Range whether to append, start fresh or
 * stop. download repeats attempts, with cancellable sleeps between them. download_verified hashes
 * the result; it may resume once or restart from byte 0 once before reporting a mismatch. The
 * partial file on disk is the only state carried between attempts.
 */
#include "embedder/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "embedder-api/embedder_error.h"
#include "platform/fs/dir_sync.h"
#include "platform/time/deadline.h"

namespace korvane::model_download {
namespace {

IoError errno_error() { return IoError::from_code({errno, std::generic_category()}); }

// A missing partial file, or any stat failure, means the download starts from byte 0.
uint64_t existing_size(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

// Request timeout, too many requests and every 5xx status are retried; other statuses are not.
bool is_retried_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The first byte of a "Content-Range: bytes <first>-<last>/<length>" value; none for any
// other form.
std::optional<uint64_t> range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  uint64_t first = 0;
  for (char c : value.substr(0, dash)) {
    if (c < '0' || c > '9' || first > (UINT64_MAX - 9) / 10) return std::nullopt;
    first = first * 10 + static_cast<uint64_t>(c - '0');
  }
  return first;
}

// Receives one attempt's answer into the partial file.
class PartialFileSink : public http::ResponseSink {
 public:
  PartialFileSink(const std::filesystem::path& path, Policy policy, uint64_t offset)
      : path_(path), policy_(policy), offset_(offset) {}
  PartialFileSink(const PartialFileSink&) = delete;
  PartialFileSink& operator=(const PartialFileSink&) = delete;
  ~PartialFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool on_status(const http::Response& response) override {
    const int status = response.status;
    outcome_.content_type = std::string(response.header("content-type").value_or(""));
    outcome_.length_known = response.header("content-length").has_value();
    // Under WholeFileOnly only a 200 is accepted, and each attempt truncates the partial file.
    if (policy_ == Policy::WholeFileOnly) return status == 200 && open_truncated();
    // A 416 after a Range request means the partial file already holds every byte; it is accepted,
    // and the hash decides whether the file is complete.
    if (status == 416 && offset_ > 0) {
      outcome_.range_already_complete = true;
      return true;  // its body is an error page; nothing is written
    }
    if (status == 206) {
      // The bytes must continue the partial file where it ends (a server may also send
      // what it likes: another range, or the whole file under 206).
      const std::optional<std::string_view> range = response.header("content-range");
      const std::optional<uint64_t> first = range ? range_start(*range) : std::nullopt;
      // With offset 0, a 206 without Content-Range is taken as the whole file. Otherwise the first
      // byte must equal the offset: offset 500 needs "bytes 500-...", while "bytes 0-..." becomes
      // BadRange.
      if ((offset_ > 0 || range) && first != offset_) {
        bad_range_ = "the answer to a request for the bytes from " + std::to_string(offset_) +
                     " on has Content-Range " + (range ? "\"" + std::string(*range) + "\"" : "none");
        return false;
      }
      if (offset_ > 0) {
        outcome_.resumed = true;
        return open_appending();
      }
    }
    // A 200 even after a Range request is the whole file, so the partial file is replaced rather
    // than appended to.
    if (status == 200 || status == 206) return open_fresh();
    return false;
  }

  bool on_body(std::string_view block) override {
    if (outcome_.range_already_complete) return true;
    // Keeps the first kFirstBytes bytes so describe_answer can show what a page-like answer began
    // with.
    if (outcome_.first_bytes.size() < kFirstBytes) {
      outcome_.first_bytes.append(block.substr(0, kFirstBytes - outcome_.first_bytes.size()));
    }
    while (!block.empty()) {
      // Loops over short writes and retries on EINTR; outcome_.bytes counts only what this attempt
      // wrote.
      ssize_t wrote = ::write(fd_, block.data(), block.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        io_failure_ = errno_error();
        return false;
      }
      block.remove_prefix(static_cast<size_t>(wrote));
      outcome_.bytes += static_cast<uint64_t>(wrote);
    }
    return true;
  }

  // Syncs and closes the file after a complete body.
  bool finish() {
    // A 416 opens no file, and that counts as success.
    if (fd_ < 0) return true;
    // Synced before closing so the bytes are durable before they are hashed and renamed.
    std::error_code error = fs::sync_fd(fd_);
    ::close(fd_);
    fd_ = -1;
    if (error) io_failure_ = IoError::from_code(error);
    return !error;
  }

  const Downloaded& outcome() const { return outcome_; }
  const std::optional<IoError>& io_failure() const { return io_failure_; }
  const std::optional<std::string>& bad_range() const { return bad_range_; }

 private:
  bool open_with(int flags) {
    // O_CLOEXEC keeps the descriptor out of child processes; the 0666 mode is reduced by the
    // umask.
    fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0666);
    if (fd_ < 0) io_failure_ = errno_error();
    return fd_ >= 0;
  }
  bool open_truncated() { return open_with(O_WRONLY | O_CREAT | O_TRUNC); }
  bool open_fresh() {
    // O_EXCL fails on a leftover partial file, which is then unlinked and created anew, so a fresh
    // answer never mixes with old bytes.
    if (open_with(O_WRONLY | O_CREAT | O_EXCL)) return true;
    if (io_failure_->code != std::errc::file_exists) return false;
    if (::unlink(path_.c_str()) != 0) {
      io_failure_ = errno_error();
      return false;
    }
    io_failure_.reset();
    return open_with(O_WRONLY | O_CREAT | O_EXCL);
  }
  bool open_appending() {
    if (!open_with(O_WRONLY)) return false;
    // Appends after the existing bytes, whose count was measured by stat before the request.
    if (::lseek(fd_, 0, SEEK_END) < 0) {
      io_failure_ = errno_error();
      return false;
    }
    return true;
  }

  std::filesystem::path path_;
  Policy policy_;
  uint64_t offset_;
  int fd_ = -1;
  Downloaded outcome_;
  std::optional<IoError> io_failure_;
  std::optional<std::string> bad_range_;
};

// One attempt's outcome: done, a failure to retry, or a failure that ends the download.
struct AttemptFailure {
  // Set when another attempt may help; download still stops after the third attempt.
  bool retry = false;
  Failure failure;
};

bool is_retried(const http::HttpError& error) {
  // Status and proxy errors are retried by their status, a cancellation never, and every other
  // kind always.
  switch (error.kind) {
    case http::HttpError::Kind::Status:
    case http::HttpError::Kind::Proxy:
      return is_retried_status(error.status);
    case http::HttpError::Kind::Cancelled:
      return false;
    default:
      return true;
  }
}

std::expected<Downloaded, AttemptFailure> attempt(const Request& request, uint32_t number) {
  const bool resumable = request.policy == Policy::Resumable;
  const uint64_t offset = resumable ? existing_size(request.partial_path) : 0;
  http::GetOptions options = request.http;
  // For 500 bytes already present this adds "Range: bytes=500-".
  if (offset > 0) options.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  PartialFileSink sink(request.partial_path, request.policy, offset);
  std::expected<int, http::HttpError> answer = http::get(request.url, options, sink);
  // Success needs finish() as well, so a sync failure becomes a CacheIo failure.
  if (answer && sink.finish()) return sink.outcome();

  Failure failure;
  failure.attempts = number;
  if (sink.io_failure()) {
    failure.kind = Failure::Kind::CacheIo;
    failure.path = request.partial_path.string();
    failure.io = *sink.io_failure();
    failure.message = "partial file " + failure.path + ": " + failure.io.text;
    // An I/O failure is retried only when not resumable, where the next attempt truncates the file
    // anyway.
    return std::unexpected(AttemptFailure{!resumable, failure});
  }
  if (sink.bad_range()) {
    failure.kind = Failure::Kind::BadRange;
    failure.message = *sink.bad_range() + " (url " + request.url + ")";
    return std::unexpected(AttemptFailure{false, failure});
  }
  failure.http = answer.error();
  if (failure.http.kind == http::HttpError::Kind::Cancelled) {
    failure.kind = Failure::Kind::Cancelled;
    failure.message = failure.http.message;
    return std::unexpected(AttemptFailure{false, failure});
  }
  // Under WholeFileOnly every non-cancelled HTTP failure is retried, whatever its status.
  if (!resumable) {
    failure.message = failure.http.kind == http::HttpError::Kind::Status
                          ? "unexpected status " + std::to_string(failure.http.status) + " for url (" + request.url + ")"
                          : failure.http.message;
    return std::unexpected(AttemptFailure{true, failure});
  }
  failure.message = failure.http.message;
  return std::unexpected(AttemptFailure{is_retried(failure.http), failure});
}

// The sleep before another attempt, in slices that ask the caller's `cancelled`; false
// when it answered true.
bool sleep_unless_cancelled(const Request& request, std::chrono::milliseconds duration) {
  // Without a cancellation callback the whole wait is one sleep.
  const std::function<bool()>& cancelled = request.http.cancelled;
  if (!cancelled) {
    request.sleep(duration);
    return true;
  }
  while (duration.count() > 0) {
    if (cancelled()) return false;
    // Sleeps in slices no longer than kCancelPoll, asking before each slice and once after the
    // last.
    const auto slice = std::min(duration, http::kCancelPoll);
    request.sleep(slice);
    duration -= slice;
  }
  return !cancelled();
}

// The wait after failed attempt `number`: 1 s, then 2 s, or what the server asked for,
// up to the cap.
std::chrono::milliseconds wait_after(const Request& request, uint32_t number, const Failure& failure) {
  // A Retry-After is capped at retry_after_cap, and a negative cap counts as 0. Without one,
  // attempt 1 waits 1000 ms and attempt 2 waits 2000 ms.
  if (failure.http.retry_after) {
    return std::min(time::saturating_duration_cast<std::chrono::milliseconds>(*failure.http.retry_after),
                    std::max(request.retry_after_cap, std::chrono::milliseconds(0)));
  }
  return std::chrono::milliseconds(number == 1 ? 1000 : 2000);
}

// An answer that is a page rather than a model file: a captive portal's or a proxy's.
bool looks_like_a_page(const Downloaded& answer) {
  std::string type;
  // Lowercases ASCII only, so "Text/HTML; charset=utf-8" matches the "text/html" prefix.
  for (char c : answer.content_type) type += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (type.starts_with("text/html") || type.starts_with("application/xhtml")) return true;
  const size_t first = answer.first_bytes.find_first_not_of(" \t\r\n");
  // Also treats as a page any body whose first non-whitespace byte is '<', whatever its type.
  return first != std::string::npos && answer.first_bytes[first] == '<';
}

// What a mismatching answer was, when it says more than its digest.
std::string describe_answer(const Downloaded& answer) {
  // Empty unless the answer looks like a page, so a plain digest mismatch carries no extra text.
  if (!looks_like_a_page(answer)) return "";
  return "the hub answered with " + (answer.content_type.empty() ? std::string("untyped") : answer.content_type) +
         " content, which is not the model file, starting with " + quote_escaped(answer.first_bytes) +
         " (a captive portal or a proxy may be answering in its place)";
}

std::expected<void, Failure> remove_partial(const Request& request) {
  std::error_code error;
  // Removing a file that is already gone is not an error here.
  std::filesystem::remove(request.partial_path, error);
  if (!error) return {};
  Failure failure{Failure::Kind::CacheIo};
  failure.path = request.partial_path.string();
  failure.io = IoError::from_code(error);
  return std::unexpected(failure);
}

}  // namespace

std::expected<Downloaded, Failure> download(const Request& request) {
  constexpr uint32_t kAttempts = 3;
  for (uint32_t number = 1;; ++number) {
    std::expected<Downloaded, AttemptFailure> outcome = attempt(request, number);
    if (outcome) return *outcome;
    // A failure that cannot be retried, or the third failure, is returned as it stands.
    if (!outcome.error().retry || number == kAttempts) return std::unexpected(outcome.error().failure);
    if (!sleep_unless_cancelled(request, wait_after(request, number, outcome.error().failure))) {
      Failure cancelled{Failure::Kind::Cancelled, number, "the download was cancelled"};
      return std::unexpected(cancelled);
    }
  }
}

std::expected<Verified, Failure> download_verified(const Request& request, std::string_view digest) {
  bool continued = false;  // a body of unknown length was resumed
  bool restarted = false;  // the file started over from byte 0
  for (;;) {
    std::expected<Downloaded, Failure> got = download(request);
    if (!got) {
      // A BadRange gets one restart from byte 0 after the partial file is removed; a second
      // BadRange is returned.
      if (got.error().kind != Failure::Kind::BadRange || restarted) return std::unexpected(got.error());
      if (auto removed = remove_partial(request); !removed) return std::unexpected(removed.error());
      restarted = true;
      continue;
    }
    std::expected<std::string, std::error_code> actual = loader::sha256_file(request.partial_path);
    if (!actual) {
      Failure failure{Failure::Kind::CacheIo};
      failure.path = request.partial_path.string();
      failure.io = IoError::from_code(actual.error());
      return std::unexpected(failure);
    }
    if (*actual == digest) return Verified{got->bytes, std::move(*actual)};
    // An answer of unknown length that was not a 416 may have been cut short. Once, under
    // Resumable, the partial file is kept and the next download resumes it.
    const bool maybe_cut = !got->length_known && !got->range_already_complete;
    if (maybe_cut && !continued && request.policy == Policy::Resumable) {
      continued = true;  // the partial file stays: the next download resumes it
      continue;
    }
    // An answer pieced from several transfers, or possibly cut, gets one restart from byte 0, but
    // only if removing the partial file succeeded.
    const bool pieced = got->resumed || got->range_already_complete || maybe_cut;
    // The mismatching partial file is removed whether or not a restart follows, so a reported
    // mismatch leaves no partial file behind.
    std::expected<void, Failure> removed = remove_partial(request);
    if (pieced && !restarted && removed) {
      restarted = true;
      continue;
    }
    Failure mismatch{Failure::Kind::Mismatch};
    mismatch.actual = std::move(*actual);
    mismatch.message = describe_answer(*got);
    return std::unexpected(mismatch);
  }
}

std::optional<http::ScopedHeader> bearer_header(const std::optional<std::string>& token, std::string_view endpoint,
                                                bool allow_insecure_loopback) {
  // Without a token, or when the endpoint has no parsable origin, no header is sent.
  if (!token) return std::nullopt;
  std::optional<http::Origin> origin = http::url_origin(endpoint);
  if (!origin) return std::nullopt;
  // The header is scoped to the endpoint's origin, and allow_insecure_loopback is passed along to
  // the HTTP layer.
  return http::ScopedHeader{"Authorization", "Bearer " + *token, *origin, allow_insecure_loopback};
}

}  // namespace korvane::model_download
