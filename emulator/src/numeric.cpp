#include "orvik/emulator/numeric.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace orvik::emulator {
namespace {

// Rounds `value` to a binary format with `mantissa` stored bits and the
// exponent range [min_exponent, max_exponent] of normal numbers; returns the
// rounded value (infinity on overflow).
double round_binary(double value, int mantissa, int min_exponent, int max_exponent) {
  if (!std::isfinite(value) || value == 0.0) return value;
  int exponent = 0;
  (void)std::frexp(value, &exponent);  // value = f * 2^exponent, 0.5 <= |f| < 1
  // The value's unit in the last place: normal numbers keep `mantissa` bits
  // after the leading one; below the normal range the spacing stays fixed.
  const int e = std::max(exponent - 1, min_exponent);
  const double ulp = std::ldexp(1.0, e - mantissa);
  const double rounded = std::nearbyint(value / ulp) * ulp;  // ties to even
  const double largest = std::ldexp(2.0 - std::ldexp(1.0, -mantissa), max_exponent);
  if (std::fabs(rounded) > largest)
    return std::copysign(std::numeric_limits<double>::infinity(), value);
  return rounded;
}

}  // namespace

std::uint16_t to_f16_bits(double value) noexcept {
  const std::uint16_t sign = std::signbit(value) ? 0x8000u : 0u;
  if (std::isnan(value)) return 0x7E00u;
  const double r = round_binary(value, 10, -14, 15);
  if (std::isinf(r)) return static_cast<std::uint16_t>(sign | 0x7C00u);
  const double a = std::fabs(r);
  if (a == 0.0) return sign;
  if (a < std::ldexp(1.0, -14)) {
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(std::ldexp(a, 24)));
  }
  int exponent = 0;
  const double f = std::frexp(a, &exponent);  // a = f * 2^exponent
  const auto biased = static_cast<std::uint16_t>(exponent - 1 + 15);
  const auto fraction = static_cast<std::uint16_t>(std::ldexp(f * 2.0 - 1.0, 10));
  return static_cast<std::uint16_t>(sign | (biased << 10) | fraction);
}

double from_f16_bits(std::uint16_t bits) noexcept {
  const double sign = (bits & 0x8000u) != 0 ? -1.0 : 1.0;
  const int biased = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  if (biased == 0x1F) {
    return fraction == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
  }
  if (biased == 0) return sign * std::ldexp(fraction, -24);
  return sign * std::ldexp(1024 + fraction, biased - 25);
}

std::uint32_t to_f32_bits(double value) noexcept {
  // The conversion of double to float rounds to nearest, ties to even.
  return std::bit_cast<std::uint32_t>(static_cast<float>(value));
}

double from_f32_bits(std::uint32_t bits) noexcept {
  return static_cast<double>(std::bit_cast<float>(bits));
}

double round_to(const codegen::mid::Precision& precision, double value) noexcept {
  if (precision.is<codegen::mid::Precision::F16>()) return from_f16_bits(to_f16_bits(value));
  if (precision.is<codegen::mid::Precision::F32>()) return from_f32_bits(to_f32_bits(value));
  return value;
}

double unit_roundoff(const codegen::mid::Precision& precision) noexcept {
  if (precision.is<codegen::mid::Precision::F16>()) return std::ldexp(1.0, -11);
  if (precision.is<codegen::mid::Precision::F32>()) return std::ldexp(1.0, -24);
  return std::ldexp(1.0, -4);
}

double smallest_subnormal(const codegen::mid::Precision& precision) noexcept {
  if (precision.is<codegen::mid::Precision::F16>()) return std::ldexp(1.0, -24);
  if (precision.is<codegen::mid::Precision::F32>()) return std::ldexp(1.0, -149);
  return std::ldexp(1.0, -9);
}

double gelu_exact(double x) noexcept { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

}  // namespace orvik::emulator
