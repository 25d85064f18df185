/*
 * Builds safetensors bytes from float tensors and writes them to disk. serialize_safetensors
 * checks each tensor's dtype, value count and name. append_values packs the values into one data
 * buffer, and each tensor's offsets go into a JSON header. The header is space-padded and prefixed
 * with its 8-byte length. write_safetensors calls the serializer, writes the result to a ".tmp"
 * sibling, then renames it over the target.
 */
#include "platform/safetensors/safetensors_writer.h"

#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

namespace korvane::safetensors {

namespace {

using Kind = SafetensorsError::Kind;

// The buffer is resized once, then filled in place. Any dtype other than F32 is treated as 16-bit,
// so callers must pass only F32, F16 or BF16.
void append_values(std::string& out, Dtype dtype, std::span<const float> values) {
  size_t start = out.size();
  out.resize(start + values.size() * dtype_size(dtype));
  char* p = out.data() + start;
  for (float v : values) {
    if (dtype == Dtype::F32) {
      std::memcpy(p, &v, 4);
      p += 4;
    } else {
      uint16_t bits = dtype == Dtype::F16 ? f32_to_f16(v) : f32_to_bf16(v);
      std::memcpy(p, &bits, 2);
      p += 2;
    }
  }
}

}  // namespace

Result<std::string> serialize_safetensors(std::span<const TensorToWrite> tensors,
                                          const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  // Without metadata, no "__metadata__" key is written at all.
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::string data;
  std::set<std::string> names;
  for (const TensorToWrite& t : tensors) {
    if (!is_float_convertible(t.dtype)) {
      return safetensors_error(Kind::UnsupportedDtype, "cannot write tensor \"" + t.name + "\" as " +
                                                           std::string(dtype_name(t.dtype)));
    }
    uint64_t count = 1;
    // An empty shape gives a count of 1, so a scalar needs exactly one value.
    for (uint64_t dim : t.shape) count *= dim;
    if (count != t.values.size()) {
      return safetensors_error(Kind::ShapeMismatch, "tensor \"" + t.name + "\" has " +
                                                        std::to_string(t.values.size()) + " values for its shape");
    }
    // "__metadata__" is refused because the parser reads that key as metadata rather than as a
    // tensor.
    if (t.name == "__metadata__" || !names.insert(t.name).second) {
      return safetensors_error(Kind::InvalidHeader, "tensor name \"" + t.name + "\" is reserved or repeated");
    }
    // Tensors are laid out back to back in input order. Each one's [begin, end) is its slice of
    // `data`, relative to the start of the data section.
    uint64_t begin = data.size();
    append_values(data, t.dtype, t.values);
    header[t.name] = {{"dtype", std::string(dtype_name(t.dtype))},
                      {"shape", t.shape},
                      {"data_offsets", {begin, static_cast<uint64_t>(data.size())}}};
  }
  std::string text = header.dump();
  // Pads the header so the data section starts on an 8-byte boundary. A 117-byte header gets (8 -
  // 5) % 8 = 3 spaces to make 120; a header that is already a multiple of 8 gets (8 - 0) % 8 = 0.
  text.append((8 - text.size() % 8) % 8, ' ');
  uint64_t length = text.size();
  std::string out(8, '\0');
  // The length is copied in host byte order, which the parser's static_assert requires to be
  // little-endian.
  std::memcpy(out.data(), &length, 8);
  out += text;
  out += data;
  return out;
}

Result<void> write_safetensors(const std::filesystem::path& path, std::span<const TensorToWrite> tensors,
                               const std::map<std::string, std::string>& metadata) {
  auto bytes = serialize_safetensors(tensors, metadata);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::filesystem::path temp = path;
  // The temporary file sits beside the target, with ".tmp" appended to its full name.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Flushing before the check lets a failed buffered write set the stream's error state here,
    // rather than go unseen when the stream closes.
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return safetensors_error(Kind::Io, temp.string() + ": cannot write");
    }
  }
  std::error_code ec;
  // Only the renamed, fully written file ever appears under `path`, replacing any earlier file.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return safetensors_error(Kind::Io, path.string() + ": cannot rename into place: " + ec.message());
  }
  return {};
}

}  // namespace korvane::safetensors
