/*
 * Computes SHA-256 with OpenSSL in three ways: in one call over an in-memory string, piece by
 * piece through Sha256Stream, or over a file read in fixed blocks. Every hex form goes through
 * lower_hex. Sha256Stream keeps a single EVP digest context behind an opaque pointer. The context
 * is set up in the constructor and set up again after each finish, so update and finish can be
 * repeated without an explicit reset. The file variant keeps its own descriptor and context, and
 * both are released on every return path.
 */
#include "platform/digest/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace korvane::digest {
namespace {

// Closes its descriptor when it leaves scope; copying is deleted so one owner closes it once, and
// a negative value (a failed open) is never closed.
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

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  // SHA256 cannot fail for in-memory input; it only reads `bytes`.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string lower_hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Presized to two characters per input byte and then overwritten slot by slot, e.g. byte 0xa5
  // becomes 'a' at 2*i and '5' at 2*i+1.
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

// reset() binds the new context to SHA-256; update needs that before it can hash anything.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) { reset(); }

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  // Prepares the context for the next message, so the stream can be used again right away.
  reset();
  return digest;
}

void Sha256Stream::reset() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr); }

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  MdContext context(EVP_MD_CTX_new());
  // Neither a failed allocation nor a failed init says why, so both are reported as
  // not_enough_memory.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // A read of zero bytes is the end of the file; the digest covers everything read so far.
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(got));
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return lower_hex(digest.data(), digest.size());
}

}  // namespace korvane::digest
