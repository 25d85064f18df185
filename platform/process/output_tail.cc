#include "platform/process/output_tail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/process/child_process.h"

namespace korvane::process {

struct OutputTail::Shared {
  std::mutex mutex;
  std::condition_variable finished_changed;
  std::string kept;
  bool finished = false;
  // Readable once the tail is dropped: wakes the reader out of its wait on the pipe.
  UniqueFd dropped{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void keep(const char* bytes, size_t size) {
    std::lock_guard lock(mutex);
    kept.append(bytes, size);
    if (kept.size() > kKeptBytes) kept.erase(0, kept.size() - kKeptBytes);
  }
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    finished_changed.notify_all();
  }
};

namespace {

constexpr size_t kReadBuffer = 4096;

// Bytes read: copied on, and kept.
void take(const char* bytes, size_t size, int copy_to, OutputTail::Shared& shared) {
  if (copy_to >= 0) (void)write_all(copy_to, std::string_view(bytes, size));
  shared.keep(bytes, size);
}

// One read: false at the end of the stream or on an error.
bool read_some(int fd, int copy_to, OutputTail::Shared& shared) {
  char buffer[kReadBuffer];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (got == 0) return false;
  take(buffer, static_cast<size_t>(got), copy_to, shared);
  return true;
}

// The child has exited: only what is already in the pipe is read.
void read_what_is_left(int fd, int copy_to, OutputTail::Shared& shared) {
  (void)read_what_the_pipe_holds(fd, [&](std::string_view bytes) {
    take(bytes.data(), bytes.size(), copy_to, shared);
    return true;
  });
}

void read_output(UniqueFd source, UniqueFd copy, UniqueFd child_exited,
                 std::shared_ptr<OutputTail::Shared> shared) noexcept {
  const int copy_to = copy.get();
  try {
    const int flags = ::fcntl(source.get(), F_GETFL);
    if (flags >= 0) ::fcntl(source.get(), F_SETFL, flags | O_NONBLOCK);
    pollfd watched[3] = {{source.get(), POLLIN, 0},
                         {shared->dropped.get(), POLLIN, 0},
                         {child_exited.get(), POLLIN, 0}};  // a negative descriptor is not watched
    while (true) {
      if (::poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0) {
        read_what_is_left(source.get(), copy_to, *shared);
        break;
      }
      if (watched[0].revents != 0) {
        if (read_some(source.get(), copy_to, *shared)) continue;  // the exit is looked at once the pipe is quiet
        break;
      }
      if (watched[2].revents != 0) {
        read_what_is_left(source.get(), copy_to, *shared);
        break;
      }
    }
  } catch (...) {
    // Nothing here allocates past the kept bytes; the tail ends as it stands.
  }
  shared->finish();
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

}  // namespace

UniqueFd OutputTail::standard_error() {
  const int flags = ::fcntl(STDERR_FILENO, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return UniqueFd();
  return UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
}

OutputTail::OutputTail(UniqueFd source, UniqueFd copy_to, UniqueFd child_exited)
    : shared_(std::make_shared<Shared>()) {
  if (!source.valid()) {
    shared_->finish();
    return;
  }
  try {
    std::thread(read_output, std::move(source), std::move(copy_to), std::move(child_exited), shared_).detach();
  } catch (...) {
    // No thread: nothing is read (the pipe closes with `source`), the tail stays empty.
    shared_->finish();
  }
}

OutputTail::~OutputTail() {
  const uint64_t one = 1;
  if (shared_->dropped.valid()) (void)!::write(shared_->dropped.get(), &one, sizeof one);
}

std::vector<std::string> OutputTail::last_lines(std::chrono::milliseconds wait, size_t max_lines,
                                                size_t max_bytes) const {
  std::string kept;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->finished_changed.wait_for(lock, wait, [&] { return shared_->finished; });
    kept = shared_->kept;
  }
  std::vector<std::string_view> all;
  const std::string_view text(kept);
  for (size_t pos = 0; pos < text.size();) {
    const size_t newline = std::min(text.find('\n', pos), text.size());
    all.push_back(text.substr(pos, newline - pos));
    pos = newline + 1;
  }
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (auto it = all.rbegin(); it != all.rend() && lines.size() < max_lines && bytes < max_bytes; ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    if (line.size() > max_bytes - bytes) line = line.substr(line.size() - (max_bytes - bytes));
    bytes += line.size();
    lines.emplace_back(line);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace korvane::process
