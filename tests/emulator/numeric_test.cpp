#include "orvik/emulator/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvik::emulator {
namespace {

using codegen::mid::Precision;

struct F16Case {
  double value;
  std::uint16_t bits;
};

TEST(Numeric, F16RoundsToNearestEven) {
  const double inf = std::numeric_limits<double>::infinity();
  const F16Case cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3C00},
      {-2.0, 0xC000},
      {65504.0, 0x7BFF},
      {65520.0, 0x7C00},  // halfway to the next binade: overflows
      {65519.0, 0x7BFF},  // below the halfway point: largest finite
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {std::ldexp(1.0, -14), 0x0400},        // smallest normal
      {std::ldexp(1.0, -24), 0x0001},        // smallest subnormal
      {std::ldexp(1.0, -25), 0x0000},        // tie to even: down to zero
      {std::ldexp(3.0, -25), 0x0002},        // tie to even: up
      {1.0 + std::ldexp(1.0, -11), 0x3C00},  // tie to even: down
      {1.0 + std::ldexp(3.0, -11), 0x3C02},  // tie to even: up
      {0.1, 0x2E66},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_f16_bits(c.value), c.bits) << c.value;
  }
}

TEST(Numeric, F16RoundTripsEveryFiniteValue) {
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto b = static_cast<std::uint16_t>(bits);
    const double value = from_f16_bits(b);
    if (std::isnan(value)) continue;
    EXPECT_EQ(to_f16_bits(value), b) << bits;
  }
}

TEST(Numeric, RoundingErrorStaysWithinTheUnitRoundoff) {
  for (const Precision& precision : {Precision{Precision::F16{}}, Precision{Precision::F32{}}}) {
    for (double x = -3.7; x < 3.7; x += 0.0137) {
      const double r = round_to(precision, x);
      EXPECT_LE(std::fabs(r - x),
                unit_roundoff(precision) * std::fabs(x) + smallest_subnormal(precision) / 2);
    }
  }
}

TEST(Numeric, GeluExact) {
  EXPECT_EQ(gelu_exact(0.0), 0.0);
  EXPECT_NEAR(gelu_exact(1.0), 0.8413447460685429, 1e-15);
  EXPECT_NEAR(gelu_exact(-1.0), -0.15865525393145707, 1e-15);
}

}  // namespace
}  // namespace orvik::emulator
