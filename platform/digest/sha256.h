// SHA-256 of a byte string: the 32-byte digest and its lowercase hexadecimal form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::digest {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Two lowercase hex digits per byte, most significant nibble first, in order.
std::string lower_hex(const uint8_t* bytes, size_t size);

// The 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvane::digest
