// First light: a small MLP compiled, emulated and checked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvik/emulator/machine.hpp"
#include "orvik/emulator/numeric.hpp"
#include "pipeline/fixture.hpp"

namespace orvik::emulator {
namespace {

// Values are rounded to F16, so the reference works from exactly what the machine loads. scale
// sets the half-width of the uniform range.
Tensor random_tensor(std::vector<std::uint32_t> shape, std::mt19937& rng, double scale) {
  Tensor t;
  t.shape = codegen::graph::TensorShape(shape);
  std::uniform_real_distribution<double> d(-scale, scale);
  t.values.resize(t.element_count());
  for (auto& v : t.values) v = round_to(codegen::mid::Precision::F16{}, d(rng));
  return t;
}

// This is the plain row-major product in double precision. It has no rounding steps, so it differs
// from the machine's F16 and binary32 arithmetic.
std::vector<double> matmul(const Tensor& a, const Tensor& b) {
  const auto m = a.shape.extents[0], k = a.shape.extents[1], n = b.shape.extents[1];
  std::vector<double> c(std::size_t{m} * n, 0.0);
  for (std::uint32_t i = 0; i < m; ++i)
    for (std::uint32_t p = 0; p < k; ++p)
      for (std::uint32_t j = 0; j < n; ++j)
        c[i * n + j] += a.values[i * k + p] * b.values[p * n + j];
  return c;
}

TEST(EmulatorSmoke, SmallMlp) {
  for (std::uint16_t tiles : {2, 4, 8, 64}) {
    // The 64-tile case uses width 512 and the others 64, with hidden twice the width. For 4 tiles
    // that gives x at 8 x 64, W1 at 64 x 128 and W2 at 128 x 64.
    const std::uint32_t model = tiles == 64 ? 512 : 64, hidden = 2 * model;
    auto m = test::mlp(tiles, model, hidden);
    const auto options = test::compile_options();
    const auto compiled = codegen::pipeline::compile(m.graph, m.config, options);
    ASSERT_TRUE(compiled) << compiled.error();
    std::mt19937 rng(tiles);
    Inputs inputs;
    inputs["x"] = random_tensor({2u * tiles, model}, rng, 1.0);
    // Each weight range shrinks with 1/sqrt of its inner size.
    inputs["W1"] = random_tensor({model, hidden}, rng, 1.0 / std::sqrt(model));
    inputs["W2"] = random_tensor({hidden, model}, rng, 1.0 / std::sqrt(hidden));
    auto machine = Machine::load(*compiled, options.symbols, inputs);
    ASSERT_TRUE(machine) << machine.error();
    const auto stats = machine->run();
    ASSERT_TRUE(stats) << stats.error();
    const auto outputs = machine->outputs();
    ASSERT_TRUE(outputs) << outputs.error();
    // The hidden layer is GELU(x W1), computed in double, so the result is compared against
    // rounding-free values.
    Tensor h{codegen::graph::TensorShape({2u * tiles, hidden}), matmul(inputs["x"], inputs["W1"])};
    for (auto& v : h.values) v = gelu_exact(v);
    const auto y = matmul(h, inputs["W2"]);
    ASSERT_EQ(outputs->size(), 1u);
    // This is the largest absolute difference over all outputs. It must stay under 0.02 to absorb
    // the machine's rounding.
    double worst = 0;
    for (std::size_t i = 0; i < y.size(); ++i)
      worst = std::max(worst, std::fabs((*outputs)[0].values[i] - y[i]));
    EXPECT_LT(worst, 0.02) << tiles << " tiles, phases " << stats->phases;
    // Phases, exchanged words and the worst error are printed for each tile count.
    std::cout << tiles << " tiles: phases " << stats->phases << " words " << stats->words_exchanged
              << " worst " << worst << '\n';
  }
}

}  // namespace
}  // namespace orvik::emulator
