// Writes float tensors as a safetensors file (F32, or rounded to F16 / BF16), for the
// tools and tests that make model files. The header is padded with spaces so the data
// section starts on an 8-byte boundary, as the format's reference writer does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/safetensors/dtype.h"
#include "platform/safetensors/safetensors_error.h"

namespace korvane::safetensors {

struct TensorToWrite {
  std::string name;
  Dtype dtype = Dtype::F32;  // F32, F16 or BF16
  std::vector<uint64_t> shape;
  std::span<const float> values;  // element count must match the shape
};

// The bytes of the file. Fails on a dtype that is not a float type, a value count that
// does not match the shape, or a repeated name.
Result<std::string> serialize_safetensors(std::span<const TensorToWrite> tensors,
                                          const std::map<std::string, std::string>& metadata = {});

// Serializes and writes the file through a temporary file renamed into place, so a
// failure leaves no partial file under `path`.
Result<void> write_safetensors(const std::filesystem::path& path, std::span<const TensorToWrite> tensors,
                               const std::map<std::string, std::string>& metadata = {});

}  // namespace korvane::safetensors
