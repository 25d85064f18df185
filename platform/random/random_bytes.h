// Bytes from the operating system's random source, for values that must be unguessable.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace korvane::random {

// `count` bytes from getrandom (waiting, at boot, until the source is seeded), or the
// system's error.
std::expected<std::string, int> random_bytes(size_t count);

}  // namespace korvane::random
