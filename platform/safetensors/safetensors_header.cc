/*
 * Parses and validates the safetensors header from a file's bytes into a SafetensorsHeader.
 * parse_header reads the 8-byte length, checks it against the file size and kMaxHeaderLength, and
 * parses exactly that many bytes as JSON. It then copies "__metadata__" text values and hands
 * every other key to parse_entry. parse_entry checks one tensor's dtype, shape, offsets and byte
 * size against the data section. The first failure stops the parse with an InvalidHeader error
 * prefixed by `origin`.
 */
#include "platform/safetensors/safetensors_header.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace korvane::safetensors {

// The header length is read with memcpy in host byte order, so the file's little-endian length is
// only read correctly on a little-endian host.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

namespace {

using Kind = SafetensorsError::Kind;
using nlohmann::json;

std::unexpected<SafetensorsError> header_error(std::string_view origin, std::string message) {
  return safetensors_error(Kind::InvalidHeader, std::string(origin) + ": " + std::move(message));
}

// Wraps a name in quotes for messages, backslash-escaping quotes and backslashes and writing
// control bytes below 0x20 as \x plus two hex digits (a tab becomes \x09); bytes from 0x80 up pass
// through unchanged.
std::string quote_name(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Returns false when a * b overflows 64 bits; `out` may then hold a wrapped value, so callers stop
// on false.
bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Checks run in order: entry object, dtype, shape, offsets, then byte size, and each failure names
// the tensor. Bounds come from `data_size`, so offsets are relative to the data section.
Result<TensorInfo> parse_entry(const std::string& name, const json& entry, uint64_t data_size,
                               std::string_view origin) {
  std::string where = "tensor " + quote_name(name);
  if (!entry.is_object()) return header_error(origin, where + " is not an object");

  auto dtype_it = entry.find("dtype");
  if (dtype_it == entry.end() || !dtype_it->is_string()) {
    return header_error(origin, where + " has no \"dtype\" text");
  }
  const auto& dtype_text = dtype_it->get_ref<const std::string&>();
  std::optional<Dtype> dtype = parse_dtype(dtype_text);
  if (!dtype) return header_error(origin, where + " has the unknown dtype " + quote_name(dtype_text));

  auto shape_it = entry.find("shape");
  if (shape_it == entry.end() || !shape_it->is_array()) {
    return header_error(origin, where + " has no \"shape\" array");
  }
  TensorInfo info;
  info.name = name;
  info.dtype = *dtype;
  // Starting from 1 lets an empty shape [] stand for a scalar of one element.
  info.element_count = 1;
  for (const json& dim : *shape_it) {
    // is_number_unsigned rejects negative numbers and floats, including a value such as 3.0.
    if (!dim.is_number_unsigned()) {
      return header_error(origin, where + " has a shape entry that is not a non-negative integer");
    }
    uint64_t value = dim.get<uint64_t>();
    info.shape.push_back(value);
    if (!checked_mul(info.element_count, value, info.element_count)) {
      return header_error(origin, where + " has a shape whose element count overflows");
    }
  }

  auto offsets_it = entry.find("data_offsets");
  if (offsets_it == entry.end() || !offsets_it->is_array() || offsets_it->size() != 2 ||
      !(*offsets_it)[0].is_number_unsigned() || !(*offsets_it)[1].is_number_unsigned()) {
    return header_error(origin, where + " needs \"data_offsets\" of two non-negative integers");
  }
  info.begin = (*offsets_it)[0].get<uint64_t>();
  info.end = (*offsets_it)[1].get<uint64_t>();
  if (info.begin > info.end) {
    return header_error(origin, where + " has data_offsets [" + std::to_string(info.begin) + ", " +
                                    std::to_string(info.end) + "] that run backwards");
  }
  // Together with begin <= end, this keeps [begin, end) inside the data section.
  if (info.end > data_size) {
    return header_error(origin, where + " ends at byte " + std::to_string(info.end) +
                                    " past the data section of " + std::to_string(data_size) + " bytes");
  }
  uint64_t expected_bytes = 0;
  // For example, F16 [384, 1536] needs 589824 x 2 = 1179648 bytes, so end - begin must be exactly
  // that. The multiply is checked too, because a valid element count can still overflow once
  // scaled by the dtype size.
  if (!checked_mul(info.element_count, dtype_size(info.dtype), expected_bytes) ||
      expected_bytes != info.end - info.begin) {
    return header_error(origin, where + " holds " + std::to_string(info.end - info.begin) + " bytes but " +
                                    std::string(dtype_name(info.dtype)) + " " + format_shape(info.shape) +
                                    " needs " + std::to_string(info.element_count) + " x " +
                                    std::to_string(dtype_size(info.dtype)));
  }
  return info;
}

}  // namespace

std::string format_shape(std::span<const uint64_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

Result<SafetensorsHeader> parse_header(std::span<const std::byte> file, std::string_view origin) {
  if (file.size() < 8) {
    return header_error(origin, "file of " + std::to_string(file.size()) +
                                    " bytes is too short for the 8-byte header length");
  }
  uint64_t header_length = 0;
  std::memcpy(&header_length, file.data(), 8);
  uint64_t available = file.size() - 8;
  // The limit is checked before the length is compared with the file, so an oversized length is
  // reported as over the limit even in a short file.
  if (header_length > kMaxHeaderLength) {
    return header_error(origin, "header length " + std::to_string(header_length) + " exceeds the limit of " +
                                    std::to_string(kMaxHeaderLength) + " bytes");
  }
  if (header_length > available) {
    return header_error(origin, "header length " + std::to_string(header_length) + " runs past the end of the file (" +
                                    std::to_string(available) + " bytes follow the length)");
  }
  const char* text = reinterpret_cast<const char*>(file.data() + 8);
  // Testing for zero first keeps text[0] from reading past the header. The '{' test rejects
  // non-object headers before JSON parsing.
  if (header_length == 0 || text[0] != '{') return header_error(origin, "header is not a JSON object");

  json root;
  try {
    // Only the declared N bytes are parsed. Trailing spaces that pad the header to 8 bytes are
    // JSON whitespace and are accepted.
    root = json::parse(text, text + header_length);
  } catch (const json::exception& e) {
    return header_error(origin, std::string("header is not valid JSON: ") + e.what());
  }
  if (!root.is_object()) return header_error(origin, "header is not a JSON object");

  SafetensorsHeader header;
  // With N = 120, the data section starts at file byte 128. Every tensor's begin and end are added
  // to this offset.
  header.data_offset = 8 + header_length;
  header.data_size = available - header_length;
  for (const auto& [key, value] : root.items()) {
    if (key == "__metadata__") {
      if (!value.is_object()) return header_error(origin, "\"__metadata__\" is not an object");
      for (const auto& [meta_key, meta_value] : value.items()) {
        if (!meta_value.is_string()) {
          return header_error(origin, "metadata entry " + quote_name(meta_key) + " is not text");
        }
        header.metadata.emplace(meta_key, meta_value.get<std::string>());
      }
      continue;
    }
    auto info = parse_entry(key, value, header.data_size, origin);
    if (!info) return std::unexpected(std::move(info.error()));
    header.tensors.push_back(std::move(*info));
  }
  std::sort(header.tensors.begin(), header.tensors.end(),
            [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
  return header;
}

}  // namespace korvane::safetensors
