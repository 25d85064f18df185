/*
 * Converts float vectors to and from their stored byte form. Each float's bit pattern is shifted
 * out low byte first, so the stored layout does not depend on the host's byte order.
 */
#include "engine/projection/vector_bytes.h"

#include <bit>

namespace korvane {

std::vector<uint8_t> encode_vector_bytes(std::span<const float> vector) {
  std::vector<uint8_t> bytes;
  bytes.reserve(vector.size() * 4);
  for (float value : vector) {
    auto bits = std::bit_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return bytes;
}

std::vector<float> decode_vector_bytes(std::span<const uint8_t> bytes) {
  std::vector<float> vector;
  vector.reserve(bytes.size() / 4);
  // The bound i + 4 <= size stops before a partial trailing group, so 9 bytes decode to 2 floats.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t bits = static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                    static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
    vector.push_back(std::bit_cast<float>(bits));
  }
  return vector;
}

}  // namespace korvane
