#pragma once
// The element formats the emulated routines read and write, as exact
// conversions: IEEE binary16 and binary32 with round to nearest, ties to
// even, gradual underflow, and overflow to infinity.

#include <cstdint>

#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::emulator {

// The binary16 bits of `value` rounded to nearest (ties to even).
[[nodiscard]] std::uint16_t to_f16_bits(double value) noexcept;
[[nodiscard]] double from_f16_bits(std::uint16_t bits) noexcept;

// The binary32 bits of `value` rounded to nearest (ties to even).
[[nodiscard]] std::uint32_t to_f32_bits(double value) noexcept;
[[nodiscard]] double from_f32_bits(std::uint32_t bits) noexcept;

// `value` rounded to the nearest value of `precision` (F16 or F32).
[[nodiscard]] double round_to(const codegen::mid::Precision& precision, double value) noexcept;

// Half the distance between 1 and the next value of `precision`: the
// relative error bound of one rounding to it (2^-11 for F16, 2^-24 for F32).
[[nodiscard]] double unit_roundoff(const codegen::mid::Precision& precision) noexcept;

// The smallest positive subnormal of `precision`: the absolute error bound
// of one rounding near zero is half of it.
[[nodiscard]] double smallest_subnormal(const codegen::mid::Precision& precision) noexcept;

// The exact GELU, x/2 (1 + erf(x / sqrt 2)), in double precision.
[[nodiscard]] double gelu_exact(double x) noexcept;

}  // namespace orvik::emulator
