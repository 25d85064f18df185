#include "embedder/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "platform/fs/dir_sync.h"

namespace korvane::model_download {
namespace {

IoError errno_error() { return IoError::from_code({errno, std::generic_category()}); }

uint64_t existing_size(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

bool is_retried_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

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

  bool on_status(int status) override {
    status_ = status;
    if (policy_ == Policy::WholeFileOnly) return status == 200 && open_truncated();
    if (status == 416 && offset_ > 0) {
      range_complete_ = true;
      return true;  // its body is an error page; nothing is written
    }
    if (status == 206 && offset_ > 0) return open_appending();
    if (status == 200 || status == 206) return open_fresh();
    return false;
  }

  bool on_body(std::string_view block) override {
    if (range_complete_) return true;
    while (!block.empty()) {
      ssize_t wrote = ::write(fd_, block.data(), block.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        io_failure_ = errno_error();
        return false;
      }
      block.remove_prefix(static_cast<size_t>(wrote));
      bytes_ += static_cast<uint64_t>(wrote);
    }
    return true;
  }

  // Syncs and closes the file after a complete body.
  bool finish() {
    if (fd_ < 0) return true;
    std::error_code error = fs::sync_fd(fd_);
    ::close(fd_);
    fd_ = -1;
    if (error) io_failure_ = IoError::from_code(error);
    return !error;
  }

  int status() const { return status_; }
  uint64_t bytes() const { return bytes_; }
  bool range_complete() const { return range_complete_; }
  const std::optional<IoError>& io_failure() const { return io_failure_; }

 private:
  bool open_with(int flags) {
    fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0666);
    if (fd_ < 0) io_failure_ = errno_error();
    return fd_ >= 0;
  }
  bool open_truncated() { return open_with(O_WRONLY | O_CREAT | O_TRUNC); }
  bool open_fresh() {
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
  int status_ = 0;
  uint64_t bytes_ = 0;
  bool range_complete_ = false;
  std::optional<IoError> io_failure_;
};

// One attempt's outcome: done, a failure to retry, or a failure that ends the download.
struct AttemptFailure {
  bool retry = false;
  Failure failure;
};

std::expected<Downloaded, AttemptFailure> attempt(const Request& request, uint32_t number) {
  const bool resumable = request.policy == Policy::Resumable;
  const uint64_t offset = resumable ? existing_size(request.partial_path) : 0;
  http::GetOptions options = request.http;
  if (offset > 0) options.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  PartialFileSink sink(request.partial_path, request.policy, offset);
  std::expected<int, http::HttpError> answer = http::get(request.url, options, sink);
  if (answer && sink.finish()) return Downloaded{sink.bytes(), sink.range_complete()};

  Failure failure{Failure::Kind::Network, number, {}, {}, {}};
  if (sink.io_failure()) {
    failure.kind = Failure::Kind::CacheIo;
    failure.path = request.partial_path.string();
    failure.io = *sink.io_failure();
    failure.message = "partial file " + failure.path + ": " + failure.io.text;
    return std::unexpected(AttemptFailure{!resumable, failure});
  }
  const http::HttpError& error = answer.error();
  if (error.kind == http::HttpError::Kind::Cancelled) {
    failure.kind = Failure::Kind::Cancelled;
    failure.message = error.message;
    return std::unexpected(AttemptFailure{false, failure});
  }
  if (!resumable) {
    failure.message = error.kind == http::HttpError::Kind::Status ? "unexpected status " + std::to_string(error.status)
                                                                  : error.message;
    return std::unexpected(AttemptFailure{true, failure});
  }
  failure.message = error.message;
  bool retry = error.kind != http::HttpError::Kind::Status || is_retried_status(error.status);
  return std::unexpected(AttemptFailure{retry, failure});
}

// The sleep before another attempt, in slices that ask the caller's `cancelled`; false
// when it answered true.
bool sleep_unless_cancelled(const Request& request, std::chrono::milliseconds duration) {
  const std::function<bool()>& cancelled = request.http.cancelled;
  if (!cancelled) {
    request.sleep(duration);
    return true;
  }
  while (duration.count() > 0) {
    if (cancelled()) return false;
    const auto slice = std::min(duration, http::kCancelPoll);
    request.sleep(slice);
    duration -= slice;
  }
  return !cancelled();
}

}  // namespace

std::expected<Downloaded, Failure> download(const Request& request) {
  constexpr uint32_t kAttempts = 3;
  for (uint32_t number = 1;; ++number) {
    std::expected<Downloaded, AttemptFailure> outcome = attempt(request, number);
    if (outcome) return *outcome;
    if (!outcome.error().retry || number == kAttempts) return std::unexpected(outcome.error().failure);
    if (!sleep_unless_cancelled(request, std::chrono::milliseconds(number == 1 ? 1000 : 2000))) {
      return std::unexpected(Failure{Failure::Kind::Cancelled, number, "the download was cancelled", {}, {}});
    }
  }
}

std::optional<http::ScopedHeader> bearer_header(const std::optional<std::string>& token, std::string_view endpoint,
                                                bool allow_insecure_loopback) {
  if (!token) return std::nullopt;
  std::optional<http::Origin> origin = http::url_origin(endpoint);
  if (!origin) return std::nullopt;
  return http::ScopedHeader{"Authorization", "Bearer " + *token, *origin, allow_insecure_loopback};
}

}  // namespace korvane::model_download
