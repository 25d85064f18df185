#include "platform/digest/sha256.h"

#include <openssl/sha.h>

namespace korvane::digest {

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

}  // namespace korvane::digest
