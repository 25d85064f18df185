// Vectors as bytes: each 32-bit float as 4 little-endian bytes, in order, no header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

std::vector<uint8_t> encode_vector_bytes(std::span<const float> vector);
// A trailing group of fewer than 4 bytes is ignored.
std::vector<float> decode_vector_bytes(std::span<const uint8_t> bytes);

}  // namespace korvane
