/*
 * Gives every JSON number one mathematical value, whatever its storage, and builds exact
 * comparison, multipleOf tests, equality and hashing on that value. Stored integers are widened to
 * a 128-bit signed integer, so signed and unsigned values compare directly. An integer is compared
 * with a double through the double's floor, and json_equal calls compare_numbers for every pair of
 * numbers. For multipleOf, each number becomes a Decimal (digits and a power of ten), and the
 * quotient is tested with modular arithmetic instead of floating division. json_hash hashes whole
 * floats as the integer they equal and walks objects in key order, the same order json_equal pairs
 * them in.
 */
#include "platform/json_schema/json_values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::json_schema {

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// Meaningful only for stored integers. Every signed and unsigned 64-bit value fits in the 128-bit
// type, so no value changes sign.
Int128 integer_value(const nlohmann::json& number) {
  if (number.is_number_unsigned()) return static_cast<Int128>(number.get<uint64_t>());
  return static_cast<Int128>(number.get<int64_t>());
}

bool is_stored_integer(const nlohmann::json& number) {
  return number.is_number_integer();  // signed or unsigned storage
}

// Integers here come from 64-bit storage, so a double at or beyond 2^126 in size settles the order
// at once, infinities included. The floor of any other double converts to 128 bits without
// overflow. On a tie with floor(d), a fractional part makes d the larger. For example, 3 against
// 3.5 gives floor 3, a tie, so the result is less; 3 against -2.5 gives floor -3, so the result is
// greater.
std::partial_ordering compare_integer_with_double(Int128 integer, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= 0x1p126) return std::partial_ordering::less;
  if (d < -0x1p126) return std::partial_ordering::greater;
  const double whole = std::floor(d);
  const auto whole_integer = static_cast<Int128>(whole);
  if (integer < whole_integer) return std::partial_ordering::less;
  if (integer > whole_integer) return std::partial_ordering::greater;
  return whole == d ? std::partial_ordering::equivalent : std::partial_ordering::less;
}

// Flips the result for swapped operands; equivalent and unordered stay as they are.
std::partial_ordering reverse(std::partial_ordering order) {
  if (order == std::partial_ordering::less) return std::partial_ordering::greater;
  if (order == std::partial_ordering::greater) return std::partial_ordering::less;
  return order;
}

// A finite number as sign * mantissa * 10^exponent with no trailing zero digit in the mantissa.
struct Decimal {
  bool negative = false;
  // Holds the magnitude alone, with the sign in negative, so the most negative int64 (magnitude
  // 2^63) still fits.
  uint64_t mantissa = 0;
  int exponent = 0;
};

// Moves trailing zeros into the exponent, so 1500 x 10^0 becomes 15 x 10^2. Zero always ends as 0
// x 10^0.
void normalize(Decimal& d) {
  if (d.mantissa == 0) {
    d.exponent = 0;
    return;
  }
  while (d.mantissa % 10 == 0) {
    d.mantissa /= 10;
    ++d.exponent;
  }
}

// Gives nullopt for infinities and NaN, and when formatting fails.
std::optional<Decimal> to_decimal(const nlohmann::json& number) {
  Decimal d;
  if (number.is_number_unsigned()) {
    d.mantissa = number.get<uint64_t>();
  } else if (number.is_number_integer()) {
    const int64_t v = number.get<int64_t>();
    d.negative = v < 0;
    // Negating v + 1 and then adding one back keeps the most negative int64 from overflowing on
    // negation.
    d.mantissa = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  } else {
    const double v = number.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    // The shortest form that reads back as the same double: at most 17 significant digits.
    char buffer[64];
    // Scientific form gives one digit before the point, the rest after it, then 'e' and a signed
    // exponent; this loop and the exponent parse read nothing else.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    if (result.ec != std::errc()) return std::nullopt;
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    size_t pos = 0;
    if (text[pos] == '-') {
      d.negative = true;
      ++pos;
    }
    int fraction_digits = 0;
    bool in_fraction = false;
    for (; pos < text.size() && text[pos] != 'e'; ++pos) {
      if (text[pos] == '.') {
        in_fraction = true;
        continue;
      }
      // The point is skipped, so all digits join into one integer. At most 17 digits stay below
      // 2^64.
      d.mantissa = d.mantissa * 10 + static_cast<uint64_t>(text[pos] - '0');
      if (in_fraction) ++fraction_digits;
    }
    int exponent = 0;
    if (pos < text.size()) {
      ++pos;
      // A '+' is skipped by hand, while from_chars itself reads a '-' sign.
      if (text[pos] == '+') ++pos;
      std::from_chars(text.data() + pos, text.data() + text.size(), exponent);
    }
    // Example: 0.0075 prints as 7.5e-03, giving digits 75 with one of them after the point. The
    // exponent becomes -3 - 1 = -4, so the value is 75 x 10^-4.
    d.exponent = exponent - fraction_digits;
  }
  normalize(d);
  return d;
}

// Computes 10^exponent mod modulus by square-and-multiply. Each factor is below the modulus, which
// is under 2^64, so the 128-bit products cannot overflow. Because of 1 % modulus, a modulus of 1
// yields 0. The exponent is cast to unsigned, so callers pass only non-negative values.
UInt128 power_of_ten_mod(int exponent, uint64_t modulus) {
  UInt128 result = 1 % modulus;
  UInt128 base = 10 % modulus;
  auto e = static_cast<unsigned>(exponent);
  while (e > 0) {
    if (e & 1U) result = (result * base) % modulus;
    base = (base * base) % modulus;
    e >>= 1U;
  }
  return result;
}

// Hashing: a pre-order walk with type tags and sizes, numbers by mathematical value.
void mix(size_t& seed, uint64_t value) {
  // Folds one word into the seed; the shifts make the result depend on the order in which words
  // arrive.
  seed ^= static_cast<size_t>(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Tag 3 marks numbers. A whole, finite double below 2^126 in size hashes as the same two 64-bit
// halves as the integer it equals, so 1, 1.0 and -1 against -1.0 all agree, as compare_numbers
// requires.
void mix_number(size_t& seed, const nlohmann::json& number) {
  mix(seed, 3);
  if (is_stored_integer(number)) {
    const Int128 v = integer_value(number);
    mix(seed, static_cast<uint64_t>(v));
    mix(seed, static_cast<uint64_t>(v >> 64));
    return;
  }
  const double d = number.get<double>();
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 0x1p126) {
    const auto v = static_cast<Int128>(d);
    mix(seed, static_cast<uint64_t>(v));
    mix(seed, static_cast<uint64_t>(v >> 64));
    return;
  }
  // The remaining doubles (fractional, huge or non-finite) hash by their bit pattern, which equal
  // doubles of this kind share.
  uint64_t bits = 0;
  const double canonical = d == 0.0 ? 0.0 : d;
  std::memcpy(&bits, &canonical, sizeof bits);
  mix(seed, bits);
}

}  // namespace

// Two integers are compared as 128-bit values, so unsigned 2^64-1 exceeds signed -1. A mixed pair
// goes through the integer side and is reversed when b is the integer. Two doubles use the
// built-in ordering, which makes NaN unordered and -0.0 equivalent to 0.0.
std::partial_ordering compare_numbers(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_integer = is_stored_integer(a);
  const bool b_integer = is_stored_integer(b);
  if (a_integer && b_integer) return integer_value(a) <=> integer_value(b);
  if (a_integer) return compare_integer_with_double(integer_value(a), b.get<double>());
  if (b_integer) return reverse(compare_integer_with_double(integer_value(b), a.get<double>()));
  return a.get<double>() <=> b.get<double>();
}

// Non-numbers give false.
bool has_integral_value(const nlohmann::json& number) {
  if (is_stored_integer(number)) return true;
  if (!number.is_number_float()) return false;
  const double d = number.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// True only for a whole, finite double below -2^63 or at least 2^64, which lies outside both int64
// and uint64.
bool is_beyond_64_bit_integers(const nlohmann::json& number) {
  if (!number.is_number_float()) return false;
  const double d = number.get<double>();
  return std::isfinite(d) && std::floor(d) == d && (d < -0x1p63 || d >= 0x1p64);
}

// Works on magnitudes, so signs play no part: -6 counts as a multiple of 3. A zero or non-finite
// divisor gives false, and a zero value with any usable divisor gives true.
bool is_multiple_of(const nlohmann::json& value, const nlohmann::json& divisor) {
  const auto x = to_decimal(value);
  const auto m = to_decimal(divisor);
  if (!x || !m || m->mantissa == 0) return false;
  if (x->mantissa == 0) return true;
  // Example: 300 = 3 x 10^2 divided by 12 = 12 x 10^0 gives (3 mod 12) x (10^2 mod 12) = 3 x 4 =
  // 12, and 12 mod 12 = 0, so 300 is a multiple.
  if (m->exponent <= x->exponent) {
    // x / m = (X * 10^(ex - em)) / M: whole when M divides X * 10^(ex - em).
    const UInt128 residue = (static_cast<UInt128>(x->mantissa % m->mantissa) *
                             power_of_ten_mod(x->exponent - m->exponent, m->mantissa)) %
                            m->mantissa;
    return residue == 0;
  }
  // x / m = X / (M * 10^(em - ex)): whole when M * 10^(em - ex) divides X.
  const int shift = m->exponent - x->exponent;
  if (shift > 20) return false;  // the divisor then exceeds any 64-bit mantissa
  UInt128 scaled = m->mantissa;
  for (int i = 0; i < shift; ++i) scaled *= 10;
  // Example: 0.00751 = 751 x 10^-5 divided by 0.0001 = 1 x 10^-4 has shift 1, so scaled is 10, and
  // 751 mod 10 = 1, so it is not a multiple.
  return scaled <= x->mantissa && x->mantissa % scaled == 0;
}

std::optional<uint64_t> as_non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::floor(d) != d || d < 0 || d >= 0x1p64) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// Numbers are matched before the type test, because 1 and 1.0 have different stored types; NaN
// equals nothing, not even itself. Strings compare byte for byte. Arrays and objects compare sizes
// first, then queue their children pairwise.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_number() && y->is_number()) {
      if (compare_numbers(*x, *y) != std::partial_ordering::equivalent) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case nlohmann::json::value_t::null:
        break;
      case nlohmann::json::value_t::boolean:
        if (x->get<bool>() != y->get<bool>()) return false;
        break;
      case nlohmann::json::value_t::string:
        if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>()) return false;
        break;
      case nlohmann::json::value_t::array: {
        if (x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      }
      case nlohmann::json::value_t::object: {
        if (x->size() != y->size()) return false;
        // Both maps are ordered by key, so equal key sets line up.
        auto xi = x->begin();
        auto yi = y->begin();
        for (; xi != x->end(); ++xi, ++yi) {
          if (xi.key() != yi.key()) return false;
          pending.emplace_back(&xi.value(), &yi.value());
        }
        break;
      }
      default:
        // Binary and discarded values do not come from JSON text; compare them as stored.
        if (*x != *y) return false;
        break;
    }
  }
  return true;
}

// Each node mixes a tag first: 0 for null, 1 and 2 for false and true, 3 for numbers, 4 for
// strings, 5 for arrays, 6 for objects and 7 for others. Sizes and contents follow, in pre-order.
// An object's key hashes are all mixed before its values, both in key order.
size_t json_hash(const nlohmann::json& value) {
  size_t seed = 0;
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case nlohmann::json::value_t::null:
        mix(seed, 0);
        break;
      case nlohmann::json::value_t::boolean:
        mix(seed, v->get<bool>() ? 2 : 1);
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        mix_number(seed, *v);
        break;
      case nlohmann::json::value_t::string:
        mix(seed, 4);
        mix(seed, std::hash<std::string>{}(v->get_ref<const std::string&>()));
        break;
      case nlohmann::json::value_t::array:
        mix(seed, 5);
        mix(seed, v->size());
        // Pushed in reverse so the walk visits elements in order.
        for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
        break;
      case nlohmann::json::value_t::object:
        mix(seed, 6);
        mix(seed, v->size());
        for (auto it = v->begin(); it != v->end(); ++it) {
          mix(seed, std::hash<std::string>{}(it.key()));
        }
        for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
        break;
      default:
        mix(seed, 7);
        break;
    }
  }
  return seed;
}

}  // namespace korvane::json_schema
