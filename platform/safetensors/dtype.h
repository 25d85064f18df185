// Element types of safetensors files, their names and sizes, and the conversions
// between 32-bit floats and the two 16-bit float formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::safetensors {

enum class Dtype : uint8_t { Bool, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

// "F32", "BF16", ...: the names the file format uses.
std::string_view dtype_name(Dtype dtype);
std::optional<Dtype> parse_dtype(std::string_view name);
size_t dtype_size(Dtype dtype);
// True for the types read as 32-bit floats: F32, F16 and BF16.
bool is_float_convertible(Dtype dtype);

// IEEE half precision to single precision, exact (subnormals, infinities and NaN kept).
float f16_to_f32(uint16_t bits);
// bfloat16 to single precision, exact.
float bf16_to_f32(uint16_t bits);
// Single to half / bfloat16 precision, rounded to nearest even; NaN stays NaN.
uint16_t f32_to_f16(float value);
uint16_t f32_to_bf16(float value);

}  // namespace korvane::safetensors
