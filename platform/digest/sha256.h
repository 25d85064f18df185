// SHA-256 of byte strings and files: the 32-byte digest and its lowercase hexadecimal
// form (two digits per byte, high nibble first).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::digest {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Two lowercase hex digits per byte, most significant nibble first, in order.
std::string lower_hex(const uint8_t* bytes, size_t size);

// The 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// A digest of bytes given piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of what was given since the start (or the last reset); starts again.
  Sha256Digest finish();
  void reset();

 private:
  void* context_;
};

// Hashes the file's content, read in blocks of 65,536 bytes. Fails with the error of
// the open or of a read.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace korvane::digest
