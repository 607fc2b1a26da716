// The reference bound against a simulation of the routines it describes:
// GEMMs that multiply exactly, sum in F32 within blocks of 64 and round the
// running output to its precision after each block, and a GELU rounded once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "case_name.hpp"
#include "orvik/emulator/numeric.hpp"
#include "orvik/emulator/random_graph.hpp"
#include "orvik/emulator/reference.hpp"

namespace orvik::emulator {
namespace {

using codegen::graph::ComputeGraph;
using codegen::mid::Precision;

constexpr std::uint32_t ROWS = 8;
constexpr std::uint32_t INNER = 200;  // three full blocks and a partial one
constexpr std::uint32_t HIDDEN = 130;
constexpr std::uint32_t COLUMNS = 24;
constexpr std::uint32_t BLOCK = 64;
constexpr std::uint64_t SEEDS = 10;

// C = A B as the blocked routine computes it, A [m, k] and B [k, n]
// row-major, every result rounded to `precision` after each block.
std::vector<double> blocked_gemm(const std::vector<double>& a, const std::vector<double>& b,
                                 std::size_t m, std::size_t k, std::size_t n,
                                 const Precision& precision) {
  std::vector<double> c(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double stored = 0.0;
      for (std::size_t start = 0; start < k; start += BLOCK) {
        auto sum = static_cast<float>(stored);
        for (std::size_t p = start; p < std::min(k, start + BLOCK); ++p) {
          sum += static_cast<float>(a[i * k + p] * b[p * n + j]);
        }
        stored = round_to(precision, sum);
      }
      c[i * n + j] = stored;
    }
  }
  return c;
}

struct BoundCase {
  const char* name;
  Precision precision;
  // Operands all positive: rounding errors cannot cancel.
  bool positive;
};

class ReferenceBound : public ::testing::TestWithParam<BoundCase> {};

// x [8, 200] through GEMM, F16 GELU and GEMM, inputs and values stored in
// the case's precision (the GELU in F16).
TEST_P(ReferenceBound, CoversTheBlockedRoutine) {
  const BoundCase& c = GetParam();
  const Precision F16 = Precision::F16{};
  ComputeGraph g;
  const auto x = *g.host_input("x", {ROWS, INNER});
  const auto w1 = *g.parameter("W1", {INNER, HIDDEN});
  const auto w2 = *g.parameter("W2", {HIDDEN, COLUMNS});
  const auto h = *g.gemm(x, w1);
  const auto a = *g.gelu(h);
  const auto y = *g.gemm(a, w2);
  ASSERT_TRUE(g.set_outputs({y}));
  const ValuePrecisions precisions{{h, c.precision}, {a, F16}, {y, c.precision}};

  double worst = 0.0;  // the largest error relative to its bound
  for (std::uint64_t seed = 0; seed < SEEDS; ++seed) {
    InputTensors inputs = inputs_for(g, seed);
    for (auto& [name, tensor] : inputs) {
      for (double& v : tensor.values) v = round_to(c.precision, c.positive ? std::fabs(v) : v);
    }
    const auto reference = evaluate(g, inputs, precisions);
    ASSERT_TRUE(reference) << reference.error();

    auto hidden = blocked_gemm(inputs.at("x").values, inputs.at("W1").values, ROWS, INNER, HIDDEN,
                               c.precision);
    for (double& v : hidden) v = round_to(F16, gelu_exact(v));
    const auto actual =
        blocked_gemm(hidden, inputs.at("W2").values, ROWS, HIDDEN, COLUMNS, c.precision);

    const ReferenceValue& expected = reference->at(0);
    const auto mismatch = compare(expected, actual);
    ASSERT_TRUE(mismatch) << mismatch.error();
    EXPECT_EQ(*mismatch, std::nullopt) << "seed " << seed;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      worst = std::max(worst, std::fabs(actual[i] - expected.value.values[i]) / expected.bound[i]);
    }

    // An element off by three times its bound is caught.
    auto wrong = actual;
    wrong[5] += 3 * expected.bound[5];
    const auto caught = compare(expected, wrong);
    ASSERT_TRUE(caught && caught->has_value());
    EXPECT_EQ((*caught)->index, 5u);
  }
  // The bound holds without the factor two compare() allows.
  EXPECT_LE(worst, 1.0);
  RecordProperty("worst_error_over_bound", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Precisions, ReferenceBound,
                         ::testing::Values(BoundCase{"f16", Precision::F16{}, false},
                                           BoundCase{"f16_positive", Precision::F16{}, true},
                                           BoundCase{"f32", Precision::F32{}, false},
                                           BoundCase{"f32_positive", Precision::F32{}, true}),
                         testing_support::CaseName{});

}  // namespace
}  // namespace orvik::emulator
