/*
 * Maps each Dtype to its file-format name and byte size through one table. It converts between
 * 32-bit floats and the half and bfloat16 formats by working on their bit patterns.
 */
#include "platform/safetensors/dtype.h"

#include <array>
#include <bit>
#include <utility>

namespace korvane::safetensors {

namespace {

struct DtypeEntry {
  Dtype dtype;
  std::string_view name;
  size_t size;
};

// Keep entries in the enum's declaration order: entry() indexes this table by the enum's numeric
// value.
constexpr std::array<DtypeEntry, 15> kDtypes{{
    {Dtype::Bool, "BOOL", 1},   {Dtype::U8, "U8", 1},       {Dtype::I8, "I8", 1},
    {Dtype::F8_E5M2, "F8_E5M2", 1}, {Dtype::F8_E4M3, "F8_E4M3", 1}, {Dtype::I16, "I16", 2},
    {Dtype::U16, "U16", 2},     {Dtype::F16, "F16", 2},     {Dtype::BF16, "BF16", 2},
    {Dtype::I32, "I32", 4},     {Dtype::U32, "U32", 4},     {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},     {Dtype::I64, "I64", 8},     {Dtype::U64, "U64", 8},
}};

const DtypeEntry& entry(Dtype dtype) { return kDtypes[static_cast<size_t>(dtype)]; }

}  // namespace

std::string_view dtype_name(Dtype dtype) { return entry(dtype).name; }

size_t dtype_size(Dtype dtype) { return entry(dtype).size; }

std::optional<Dtype> parse_dtype(std::string_view name) {
  for (const DtypeEntry& e : kDtypes) {
    if (e.name == name) return e.dtype;
  }
  return std::nullopt;
}

bool is_float_convertible(Dtype dtype) { return dtype == Dtype::F32 || dtype == Dtype::F16 || dtype == Dtype::BF16; }

float f16_to_f32(uint16_t bits) {
  uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 0x1fu;
  uint32_t mantissa = bits & 0x3ffu;
  uint32_t out;
  if (exponent == 0x1f) {
    out = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN (payload kept)
  } else if (exponent != 0) {
    // Rebiasing the exponent from 15 to 127 adds 112, so half 1.0 (0x3C00, exponent 15) becomes
    // exponent 127.
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;  // signed zero
  } else {
    // Subnormal half: normalise it; every half subnormal is a normal float.
    int shift = std::countl_zero(static_cast<uint16_t>(mantissa << 6));  // leading zeros in 10 bits
    // Example: mantissa 1 gives shift 9. The leading one is shifted out, leaving mantissa 0 and
    // exponent 103, which is 2^-24, the smallest half subnormal.
    mantissa = (mantissa << (shift + 1)) & 0x3ffu;
    out = sign | (static_cast<uint32_t>(113 - shift - 1) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(out);
}

float bf16_to_f32(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

uint16_t f32_to_bf16(float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  // Setting the top mantissa bit keeps the result a NaN even when the payload sat only in the
  // dropped low half.
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);  // quiet NaN
  // Adding just under half a unit, plus the kept lowest bit, rounds ties to even: 0x3F808000 stays
  // 0x3F80, while 0x3F818000 becomes 0x3F82.
  uint32_t rounding = 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>((bits + rounding) >> 16);
}

uint16_t f32_to_f16(float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);  // NaN
  // 0x477ff000 is 65520, halfway between the largest half 65504 and 65536, so it and anything
  // above it round to infinity.
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds to infinity
  // 0x38800000 is 2^-14, the smallest normal half. 0x33000000 is 2^-25, half the smallest
  // subnormal.
  if (magnitude < 0x38800000u) {
    // Result is subnormal or zero: scale by 2^24 in float arithmetic and round there.
    if (magnitude < 0x33000000u) return sign;  // below half the smallest subnormal
    uint32_t exponent = magnitude >> 23;
    uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126 - exponent;  // 14..24 for the range handled here
    uint32_t result = mantissa >> shift;
    uint32_t remainder = mantissa & ((1u << shift) - 1);
    uint32_t halfway = 1u << (shift - 1);
    // Ties go to even: 2^-25 itself gives result 0 with a remainder equal to halfway, so it
    // becomes zero.
    if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
    return static_cast<uint16_t>(sign | result);
  }
  // Rounding at bit 13 also goes to even. Subtracting 0x38000000 (112 << 23) rebiases the
  // exponent, and any carry from rounding moves into the exponent.
  uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
  return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

}  // namespace korvane::safetensors
