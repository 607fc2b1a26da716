#pragma once
// Shared arithmetic. Cost, estimate and memory quantities are 64-bit unsigned
// and saturate at the maximum, which stands for "cannot be estimated";
// divisions round up. Tile memory and code addresses are 32-bit and checked.

#include <cstdint>
#include <limits>
#include <optional>

namespace orvik {

inline constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? SATURATED : sum;
}

[[nodiscard]] constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? SATURATED : product;
}

// Subtraction floors at zero.
[[nodiscard]] constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

// Ceiling division; a zero divisor yields the saturated value, since a
// quantity divided by nothing cannot be estimated.
[[nodiscard]] constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  if (b == 0) return SATURATED;
  return a / b + (a % b != 0 ? 1 : 0);
}

// Rounds up to a multiple of `alignment` (alignment 0 leaves the value as is).
[[nodiscard]] constexpr std::uint64_t sat_align_up(std::uint64_t value,
                                                   std::uint64_t alignment) noexcept {
  if (alignment == 0) return value;
  return sat_mul(ceil_div(value, alignment), alignment);
}

[[nodiscard]] constexpr std::optional<std::uint32_t> checked_add_u32(std::uint32_t a,
                                                                     std::uint32_t b) noexcept {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

[[nodiscard]] constexpr std::optional<std::uint32_t> checked_mul_u32(std::uint32_t a,
                                                                     std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

[[nodiscard]] constexpr std::optional<std::uint32_t> checked_sub_u32(std::uint32_t a,
                                                                     std::uint32_t b) noexcept {
  if (b > a) return std::nullopt;
  return a - b;
}

// Narrows a 64-bit quantity to 32 bits, or nothing when it does not fit.
[[nodiscard]] constexpr std::optional<std::uint32_t> checked_u32(std::uint64_t value) noexcept {
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Rounds up to a multiple of `alignment` (a nonzero power of two or any
// nonzero value), or nothing on 32-bit overflow.
[[nodiscard]] constexpr std::optional<std::uint32_t> checked_align_up_u32(
    std::uint32_t value, std::uint32_t alignment) noexcept {
  if (alignment == 0) return value;
  const std::uint32_t rem = value % alignment;
  if (rem == 0) return value;
  return checked_add_u32(value, alignment - rem);
}

}  // namespace orvik
