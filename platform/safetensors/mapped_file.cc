/*
 * Maps a regular file read-only and private, and owns the mapping until destruction or a move.
 * FdGuard closes the descriptor as soon as open returns, because the mapping stays valid without
 * it.
 */
#include "platform/safetensors/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::safetensors {

namespace {

// Closes a descriptor when the scope ends.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Messages read "path: what: system message".
std::unexpected<SafetensorsError> io_error(const std::filesystem::path& path, std::string_view what, int err) {
  return safetensors_error(SafetensorsError::Kind::Io,
                           path.string() + ": " + std::string(what) + ": " + std::strerror(err));
}

}  // namespace

// The moved-from object is left null and empty, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() noexcept {
  // A default object or an empty-file object has nothing mapped, hence the checks.
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  int fd;
  // Opening is retried while a signal interrupts it.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error(path, "cannot open", errno);
  FdGuard guard(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error(path, "cannot inspect", errno);
  if (!S_ISREG(st.st_mode)) {
    return safetensors_error(SafetensorsError::Kind::Io, path.string() + ": not a regular file");
  }
  // An empty file gets no mapping at all, because mmap refuses a length of zero.
  if (st.st_size == 0) return MappedFile();
  size_t size = static_cast<size_t>(st.st_size);
  // PROT_READ forbids writes through the mapping, and MAP_PRIVATE keeps any change from reaching
  // the file.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return io_error(path, "cannot map", errno);
  return MappedFile(static_cast<const std::byte*>(data), size);
}

}  // namespace korvane::safetensors
