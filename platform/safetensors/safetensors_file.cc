/*
 * Opens a safetensors file by mapping it and parsing its header, then serves its tensors by name
 * and as 32-bit floats. The SafetensorsFile keeps the mapping, so the spans from data() last as
 * long as the object does. Names are looked up under several spellings: with and without a "bert."
 * prefix, and with either LayerNorm naming. The first spelling present wins. read_f32_into checks
 * the dtype and the element count before converting, and read_f32 builds its destination from the
 * tensor's own count.
 */
#include "platform/safetensors/safetensors_file.h"

#include <algorithm>
#include <cstring>

namespace korvane::safetensors {

namespace {

using Kind = SafetensorsError::Kind;

constexpr std::string_view kPrefix = "bert.";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "x.LayerNorm.weight" <-> "x.LayerNorm.gamma", "x.LayerNorm.bias" <-> "x.LayerNorm.beta".
std::optional<std::string> layer_norm_alias(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"LayerNorm.weight", "LayerNorm.gamma"}, {"LayerNorm.gamma", "LayerNorm.weight"},
      {"LayerNorm.bias", "LayerNorm.beta"},    {"LayerNorm.beta", "LayerNorm.bias"}};
  for (const auto& [from, to] : kPairs) {
    // The suffix must be the whole name or follow a dot, so "xLayerNorm.weight" is not renamed.
    if (ends_with(name, from) && (name.size() == from.size() || name[name.size() - from.size() - 1] == '.')) {
      return std::string(name.substr(0, name.size() - from.size())) + std::string(to);
    }
  }
  return std::nullopt;
}

}  // namespace

// Example: "enc.LayerNorm.weight" gives itself, then "bert.enc.LayerNorm.weight", then
// "enc.LayerNorm.gamma" and "bert.enc.LayerNorm.gamma", in that order.
std::vector<std::string> name_spellings(std::string_view name) {
  std::vector<std::string> bases{std::string(name)};
  if (name.starts_with(kPrefix)) {
    bases.emplace_back(name.substr(kPrefix.size()));
  } else {
    bases.push_back(std::string(kPrefix) + std::string(name));
  }
  std::vector<std::string> out = bases;
  for (const std::string& base : bases) {
    if (auto alias = layer_norm_alias(base)) out.push_back(std::move(*alias));
  }
  return out;
}

void convert_to_f32(Dtype dtype, std::span<const std::byte> bytes, std::span<float> out) {
  switch (dtype) {
    case Dtype::F32:
      // Copies out.size() floats byte for byte in host order. read_f32_into first matches out to
      // the tensor's element count.
      if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));  // an empty tensor has no data
      break;
    case Dtype::F16:
    case Dtype::BF16: {
      const bool half = dtype == Dtype::F16;
      for (size_t i = 0; i < out.size(); ++i) {
        uint16_t bits;
        // memcpy reads each 16-bit value without needing it to be aligned in the mapped bytes.
        std::memcpy(&bits, bytes.data() + 2 * i, 2);
        out[i] = half ? f16_to_f32(bits) : bf16_to_f32(bits);
      }
      break;
    }
    // Other dtypes leave out untouched; read_f32_into rejects them before calling.
    default:
      break;
  }
}

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  auto map = MappedFile::open(path);
  if (!map) return std::unexpected(std::move(map.error()));
  auto header = parse_header(map->bytes(), path.string());
  if (!header) return std::unexpected(std::move(header.error()));
  return SafetensorsFile(path, std::move(*map), std::move(*header));
}

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  // lower_bound needs header_.tensors sorted by name, and a hit must also match the name exactly.
  auto it = std::lower_bound(header_.tensors.begin(), header_.tensors.end(), name,
                             [](const TensorInfo& t, std::string_view n) { return t.name < n; });
  if (it == header_.tensors.end() || it->name != name) return nullptr;
  return &*it;
}

const TensorInfo* SafetensorsFile::lookup(std::string_view name) const {
  // The first spelling present wins, so an exact name beats its prefixed or aliased forms.
  for (const std::string& spelling : name_spellings(name)) {
    if (const TensorInfo* found = find(spelling)) return found;
  }
  return nullptr;
}

Result<const TensorInfo*> SafetensorsFile::require(std::string_view name) const {
  if (const TensorInfo* found = lookup(name)) return found;
  // The message names the tensor as it was asked for, not the spellings that were tried.
  return safetensors_error(Kind::MissingTensor,
                           path_.string() + ": tensor \"" + std::string(name) + "\" is missing");
}

std::span<const std::byte> SafetensorsFile::data(const TensorInfo& tensor) const {
  // Tensor offsets are relative to the data section, which starts at header_.data_offset in the
  // mapping.
  return map_.bytes().subspan(header_.data_offset + tensor.begin, tensor.end - tensor.begin);
}

Result<void> SafetensorsFile::read_f32_into(const TensorInfo& tensor, std::span<float> out) const {
  if (!is_float_convertible(tensor.dtype)) {
    return safetensors_error(Kind::UnsupportedDtype, path_.string() + ": tensor \"" + tensor.name + "\" has dtype " +
                                                         std::string(dtype_name(tensor.dtype)) +
                                                         ", which is not read as floats (F32, F16 or BF16)");
  }
  if (out.size() != tensor.element_count) {
    return safetensors_error(Kind::ShapeMismatch, path_.string() + ": tensor \"" + tensor.name + "\" has " +
                                                      std::to_string(tensor.element_count) +
                                                      " elements, the destination " + std::to_string(out.size()));
  }
  convert_to_f32(tensor.dtype, data(tensor), out);
  return {};
}

Result<std::vector<float>> SafetensorsFile::read_f32(const TensorInfo& tensor) const {
  // The vector is sized from the tensor's own count, so only an unsupported dtype can fail here.
  std::vector<float> out(tensor.element_count);
  auto status = read_f32_into(tensor, out);
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

}  // namespace korvane::safetensors
