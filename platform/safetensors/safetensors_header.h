// The header of a safetensors file: an 8-byte little-endian length N, N bytes of JSON
// naming every tensor (dtype, shape, [begin, end) offsets into the data section that
// follows) and an optional "__metadata__" object of text values.
//
// Parsing checks everything a reader relies on: the length fits the file and a sane
// limit, the JSON is an object, each entry has a known dtype, a shape of non-negative
// integers whose element count does not overflow, begin <= end inside the data section,
// and end - begin equal to elements x dtype size. Tensors may share or leave gaps in
// the data section; no tensor can reach outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/safetensors/dtype.h"
#include "platform/safetensors/safetensors_error.h"

namespace korvane::safetensors {

// The largest header accepted, as the format's reference reader does.
inline constexpr uint64_t kMaxHeaderLength = 100'000'000;

struct TensorInfo {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<uint64_t> shape;
  uint64_t element_count = 0;
  uint64_t begin = 0;  // offsets relative to the start of the data section
  uint64_t end = 0;
};

struct SafetensorsHeader {
  std::vector<TensorInfo> tensors;  // sorted by name
  std::map<std::string, std::string> metadata;
  uint64_t data_offset = 0;  // where the data section starts in the file: 8 + N
  uint64_t data_size = 0;
};

// Parses and checks the header of `file` (the whole file's bytes). `origin` names the
// file in messages.
Result<SafetensorsHeader> parse_header(std::span<const std::byte> file, std::string_view origin);

// "[384, 1536]".
std::string format_shape(std::span<const uint64_t> shape);

}  // namespace korvane::safetensors
