// Value semantics of JSON Schema over nlohmann::json: numbers compared by mathematical value
// whatever their storage (signed, unsigned or floating), exact decimal "multipleOf", and
// structural equality and hashing in which 1 equals 1.0. Equality and hashing walk values
// with an explicit stack, so arbitrarily deep values cannot exhaust the call stack.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace korvane::json_schema {

// Orders two numbers exactly (no rounding through double). Unordered when either is NaN.
std::partial_ordering compare_numbers(const nlohmann::json& a, const nlohmann::json& b);

// True when the number has no fractional part (integers always; floats when finite and whole).
bool has_integral_value(const nlohmann::json& number);

// True for a whole float outside the range of 64-bit integers: the parser only produces such
// a value for an integer literal too large to store as one.
bool is_beyond_64_bit_integers(const nlohmann::json& number);

// Whether `value` is an integer multiple of `divisor` (> 0), judged on the shortest decimal
// forms of both numbers, so 0.0075 is a multiple of 0.0001 and 0.00751 is not. Non-finite
// values are never multiples.
bool is_multiple_of(const nlohmann::json& value, const nlohmann::json& divisor);

// A number that is a whole value >= 0 and fits in 64 bits (2 and 2.0 both qualify).
std::optional<uint64_t> as_non_negative_integer(const nlohmann::json& value);

bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Consistent with json_equal: equal values hash alike.
size_t json_hash(const nlohmann::json& value);

}  // namespace korvane::json_schema
