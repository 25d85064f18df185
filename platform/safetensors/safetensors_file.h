// A safetensors weight file opened over a read-only memory map: its checked header,
// tensor lookup by name, and tensor data read as 32-bit floats (F32 as stored, F16 and
// BF16 converted exactly).
//
// Lookup accepts the usual spellings of BERT checkpoints: a name with or without the
// "bert." prefix, and LayerNorm parameters named weight/bias or gamma/beta. An exact
// match always wins.
//
// The object is immutable after open and safe to read from several threads at once.
// The mapping stays valid while the object lives; a file truncated by someone else
// while it is mapped is outside what any reader can guard against.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/safetensors/mapped_file.h"
#include "platform/safetensors/safetensors_error.h"
#include "platform/safetensors/safetensors_header.h"

namespace korvane::safetensors {

class SafetensorsFile {
 public:
  static Result<SafetensorsFile> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::span<const TensorInfo> tensors() const { return header_.tensors; }
  const std::map<std::string, std::string>& metadata() const { return header_.metadata; }

  // The tensor of exactly this name, or null.
  const TensorInfo* find(std::string_view name) const;
  // The tensor of this name or of one of its accepted spellings, or null.
  const TensorInfo* lookup(std::string_view name) const;
  // lookup(), with a MissingTensor error naming the tensor when there is none.
  Result<const TensorInfo*> require(std::string_view name) const;

  // The stored bytes of a tensor of this file.
  std::span<const std::byte> data(const TensorInfo& tensor) const;

  // Reads a tensor as floats into `out`, which must hold exactly its element count.
  Result<void> read_f32_into(const TensorInfo& tensor, std::span<float> out) const;
  Result<std::vector<float>> read_f32(const TensorInfo& tensor) const;

 private:
  SafetensorsFile(std::filesystem::path path, MappedFile map, SafetensorsHeader header)
      : path_(std::move(path)), map_(std::move(map)), header_(std::move(header)) {}

  std::filesystem::path path_;
  MappedFile map_;
  SafetensorsHeader header_;
};

// The spellings tried by lookup(), in order: the name itself, the name with the "bert."
// prefix added or removed, and for LayerNorm parameters the other naming of each.
std::vector<std::string> name_spellings(std::string_view name);

// Converts stored tensor bytes of a float-convertible dtype into floats.
void convert_to_f32(Dtype dtype, std::span<const std::byte> bytes, std::span<float> out);

}  // namespace korvane::safetensors
