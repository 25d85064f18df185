// A whole file mapped read-only into memory. The mapping lives as long as the object;
// moving transfers it. An empty file maps to an empty span.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "platform/safetensors/safetensors_error.h"

namespace korvane::safetensors {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Maps a regular file for reading. Directories, devices and unreadable files are
  // Io errors naming the path.
  static Result<MappedFile> open(const std::filesystem::path& path);

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  MappedFile(const std::byte* data, size_t size) : data_(data), size_(size) {}
  void unmap() noexcept;

  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvane::safetensors
