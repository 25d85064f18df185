#include "engine/store/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

namespace korvane {

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void write_pid(int fd) {
  // Failures here are ignored: the lock is what excludes, the content only informs.
  if (::ftruncate(fd, 0) != 0) return;
  if (::lseek(fd, 0, SEEK_SET) < 0) return;
  std::string text = std::to_string(static_cast<unsigned long>(::getpid()));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    written += static_cast<size_t>(n);
  }
}

std::optional<uint32_t> read_holder_pid(const std::string& lock_path) {
  std::ifstream in(lock_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_holder_pid(content.str());
}

}  // namespace

std::optional<uint32_t> parse_holder_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

OpenResult<LockFile> acquire_lock(const std::string& canonical_path) {
  const std::string lock_path = canonical_path + ".lock";
  // A NUL byte would silently cut the path short and lock another file.
  if (lock_path.find('\0') != std::string::npos) return open_io("could not open database lock file");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return open_io("could not open database lock file");
  LockFile handle(fd);

  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    write_pid(fd);
    return handle;
  }
  if (errno == EWOULDBLOCK) {
    handle.close();
    return std::unexpected(EngineOpenError(DatabaseLocked{read_holder_pid(lock_path)}));
  }
  return open_io("could not acquire database lock");
}

}  // namespace korvane
