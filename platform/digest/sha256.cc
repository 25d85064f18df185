#include "platform/digest/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace korvane::digest {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An incremental SHA-256 over OpenSSL's EVP interface, freed with its holder.
class Sha256Context {
 public:
  Sha256Context() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
  }
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;
  ~Sha256Context() { EVP_MD_CTX_free(context_); }
  void update(const void* data, size_t size) { ok_ = ok_ && EVP_DigestUpdate(context_, data, size) == 1; }
  // False when any step failed (an allocation inside the library).
  bool finish(Sha256Digest& digest) {
    unsigned int size = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(context_, digest.data(), &size) == 1 && size == digest.size();
    return ok_;
  }

 private:
  EVP_MD_CTX* context_;
  bool ok_ = false;
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  // SHA256 cannot fail for in-memory input; it only reads `bytes`.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string lower_hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return lower_hex(digest.data(), digest.size());
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  Sha256Context context;
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    context.update(block.data(), static_cast<size_t>(got));
  }
  Sha256Digest digest{};
  if (!context.finish(digest)) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  return lower_hex(digest.data(), digest.size());
}

}  // namespace korvane::digest
