// SHA-256 digests as 64 lower-case hexadecimal digits (two per byte, high nibble first).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::digest {

std::string sha256_hex(std::string_view bytes);

// Hashes the file's content, read in blocks of 65,536 bytes. Fails with the error of
// the open or of a read.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace korvane::digest
