/*
 * Checks the random graph generator used to test the emulator. random_spec turns a seed into a
 * GraphSpec: a tile count, the rows and columns of input x, whether inputs are F32, and a chain of
 * GEMM, GELU and repeated-GELU layers. to_text prints a spec on one line, and build_graph turns it
 * into a ComputeGraph with its pipeline config. inputs_for fills that graph's inputs from a seed,
 * evaluate runs them through the reference, and pl::compile shows how many specs the pipeline
 * accepts. simplifications lists smaller variants of a spec, and shrink keeps taking them while a
 * predicate still fails, so a failing spec is reduced to a small one.
 */
#include "orvik/emulator/random_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "orvik/codegen/pipeline.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::emulator {
namespace {

using codegen::graph::TensorShape;
namespace pl = codegen::pipeline;

// Seeds per test: the cheap spec and build checks cover 200, compiling covers 32 and exact
// evaluation 8.
constexpr std::uint64_t CHECKED_SEEDS = 200;
constexpr std::uint64_t COMPILED_SEEDS = 32;
constexpr std::uint64_t EVALUATED_SEEDS = 8;

TEST(RandomGraph, SpecsAreDeterministic) {
  // Two calls with one seed must give equal specs.
  for (std::uint64_t seed : {0u, 1u, 17u, 123456789u})
    EXPECT_EQ(random_spec(seed), random_spec(seed));
  // Pinned, so that a change of platform or generator shows.
  EXPECT_EQ(to_text(random_spec(17)),
            "seed 17: 29 tiles, x [128, 320] f16, gemm 320, gelu, gemm 384, gelu");
}

TEST(RandomGraph, PrintsOneLine) {
  // Fields in order are seed, tiles, rows, columns, F32 inputs and layers; to_text shows rows and
  // columns as the shape of x, and false as f16.
  const GraphSpec spec{
      17,
      8,
      128,
      64,
      false,
      {LayerSpec::Gemm{192}, LayerSpec::Gelu{}, LayerSpec::GeluRepeat{3}, LayerSpec::Gemm{64}}};
  EXPECT_EQ(to_text(spec),
            "seed 17: 8 tiles, x [128, 64] f16, gemm 192, gelu, repeat 3 x gelu, gemm 64");
}

TEST(RandomGraph, EverySpecBuildsItsChain) {
  for (std::uint64_t seed = 0; seed < CHECKED_SEEDS; ++seed) {
    const GraphSpec spec = random_spec(seed);
    SCOPED_TRACE(to_text(spec));
    EXPECT_EQ(spec.seed, seed);
    // These are the bounds on a generated spec: 2 to 64 tiles, rows and columns that are multiples
    // of 64 in [64, 512], rows at least twice the tiles, and one to five layers.
    EXPECT_TRUE(spec.tiles >= 2 && spec.tiles <= 64);
    EXPECT_TRUE(spec.rows % 64 == 0 && spec.rows >= 64 && spec.rows <= 512);
    EXPECT_GE(spec.rows, 2u * spec.tiles);
    EXPECT_TRUE(spec.columns % 64 == 0 && spec.columns >= 64 && spec.columns <= 512);
    EXPECT_TRUE(!spec.layers.empty() && spec.layers.size() <= 5);
    std::size_t gemms = 0;
    // Tracks the width of the chain: each GEMM sets it to its columns and GELUs keep it, so after
    // the loop it is the expected output width.
    std::uint32_t columns = spec.columns;
    for (const LayerSpec& layer : spec.layers) {
      if (const auto* gemm = layer.get_if<LayerSpec::Gemm>()) {
        ++gemms;
        columns = gemm->columns;
        EXPECT_TRUE(columns % 64 == 0 && columns >= 64 && columns <= 512);
      } else if (const auto* repeat = layer.get_if<LayerSpec::GeluRepeat>()) {
        EXPECT_TRUE(repeat->count >= 1 && repeat->count <= 4);
      }
    }
    // Only a repeat on its own may go without a GEMM.
    EXPECT_TRUE(gemms >= 1 ||
                (spec.layers.size() == 1 && spec.layers[0].is<LayerSpec::GeluRepeat>()));

    const auto built = build_graph(spec);
    ASSERT_TRUE(built) << built.error();
    const auto& graph = built->graph;
    EXPECT_EQ(built->config.tile_count, spec.tiles);
    // Input x plus one weight per GEMM, named W1, W2 and so on in order.
    ASSERT_EQ(graph.inputs().size(), gemms + 1);
    // One operation per layer, so a repeat of GELUs counts as a single operation.
    EXPECT_EQ(graph.operations().size(), spec.layers.size());
    for (std::size_t i = 0; i < graph.inputs().size(); ++i) {
      const auto& input = graph.inputs()[i];
      EXPECT_EQ(input.name, i == 0 ? std::string("x") : "W" + std::to_string(i));
      // Every input must appear in the config's automatic_inputs, with F32 exactly when the spec
      // asks for F32 inputs.
      const auto precision = built->config.automatic_inputs.find(input.value);
      ASSERT_NE(precision, built->config.automatic_inputs.end());
      EXPECT_EQ(precision->second.is<codegen::mid::Precision::F32>(), spec.f32_inputs);
    }
    ASSERT_EQ(graph.outputs().size(), 1u);
    EXPECT_EQ(graph.value_shape(graph.outputs()[0]), (TensorShape{spec.rows, columns}));
  }
}

TEST(RandomGraph, InputsAreDeterministicAndScaledByFanIn) {
  // 2 tiles, x [64, 256] and one GEMM to 64 columns, so W1 is [256, 64] with a fan-in of 256.
  const auto built = build_graph(GraphSpec{0, 2, 64, 256, false, {LayerSpec::Gemm{64}}});
  ASSERT_TRUE(built);
  const InputTensors inputs = inputs_for(built->graph, 5);
  // The same seed gives equal tensors and another seed gives different ones.
  EXPECT_EQ(inputs, inputs_for(built->graph, 5));
  EXPECT_NE(inputs, inputs_for(built->graph, 6));
  ASSERT_EQ(inputs.size(), 2u);
  const Tensor& x = inputs.at("x");
  const Tensor& w = inputs.at("W1");
  EXPECT_EQ(x.shape, (TensorShape{64, 256}));
  EXPECT_EQ(w.shape, (TensorShape{256, 64}));
  ASSERT_EQ(x.values.size(), x.element_count());
  ASSERT_EQ(w.values.size(), w.element_count());
  const auto largest = [](const Tensor& t) {
    double m = 0.0;
    for (double v : t.values) m = std::max(m, std::fabs(v));
    return m;
  };
  // Uniform over [-1, 1] and [-1/16, 1/16]: the extremes are nearly reached.
  EXPECT_LE(largest(x), 1.0);
  EXPECT_GT(largest(x), 0.99);
  EXPECT_LE(largest(w), 1.0 / 16);
  EXPECT_GT(largest(w), 0.99 / 16);
}

// Weights scaled by their fan-in keep every chain's values near 1.
TEST(RandomGraph, ValuesStayNearOne) {
  for (std::uint64_t seed = 0; seed < EVALUATED_SEEDS; ++seed) {
    const GraphSpec spec = random_spec(seed);
    SCOPED_TRACE(to_text(spec));
    const auto built = build_graph(spec);
    ASSERT_TRUE(built);
    // With an empty precision map the graph is evaluated exactly, without rounding.
    const auto outputs = evaluate(built->graph, inputs_for(built->graph, seed), {});
    ASSERT_TRUE(outputs) << outputs.error();
    double largest = 0.0;
    for (double v : outputs->at(0).value.values) largest = std::max(largest, std::fabs(v));
    // The largest output magnitude must lie strictly between 0.1 and 10.
    EXPECT_GT(largest, 0.1);
    EXPECT_LT(largest, 10.0);
  }
}

// The compiled pipeline runs only GEMMs and F16 GELUs; anything else is
// refused when the kernels are resolved. Most random graphs must compile.
TEST(RandomGraph, MostSpecsCompile) {
  std::size_t compiled = 0;
  std::size_t unavailable = 0;
  std::string refused;
  for (std::uint64_t seed = 0; seed < COMPILED_SEEDS; ++seed) {
    const GraphSpec spec = random_spec(seed);
    const auto built = build_graph(spec);
    ASSERT_TRUE(built) << built.error();
    // Compiled with pl::nominal_layout() as options; a seed that fails does not fail the test by
    // itself, only the total below does.
    const auto result = pl::compile(built->graph, built->config, pl::nominal_layout());
    if (result) {
      ++compiled;
      continue;
    }
    // A KernelBuildPlan error whose kernel error is Unavailable is counted apart; every other
    // failure is collected with its spec's text for the message and the recorded property.
    const auto* kernel = result.error().get_if<pl::PipelineError::KernelBuildPlan>();
    if (kernel != nullptr && kernel->error.is<codegen::kernel::KernelAbiError::Unavailable>()) {
      ++unavailable;
    } else {
      refused += to_text(spec) + ": " + to_text(result.error()) + "\n";
    }
  }
  RecordProperty("compiled", std::to_string(compiled));
  RecordProperty("unavailable", std::to_string(unavailable));
  RecordProperty("refused_otherwise", refused);
  // With 32 seeds at least 24 must compile; specs with unavailable kernels also count against
  // this.
  EXPECT_GE(compiled, COMPILED_SEEDS * 3 / 4) << refused;
}

TEST(RandomGraph, SimplificationsAreSmallerSteps) {
  // 1 tile, x [64, 64], F16 and no layers: nothing is left to reduce.
  const GraphSpec minimal{3, 1, 64, 64, false, {}};
  EXPECT_TRUE(simplifications(minimal).empty());
  const GraphSpec spec{3, 4, 128, 64, true, {LayerSpec::GeluRepeat{2}, LayerSpec::Gemm{128}}};
  // Expected order: drop each layer in turn, replace the repeat by one GELU, lower its count to 1,
  // turn F32 inputs off, lower the tiles to 2 and then 3, the rows to 64 and the GEMM's columns to
  // 64; the columns of x are already 64 and stay.
  const std::vector<GraphSpec> expected{
      {3, 4, 128, 64, true, {LayerSpec::Gemm{128}}},
      {3, 4, 128, 64, true, {LayerSpec::GeluRepeat{2}}},
      {3, 4, 128, 64, true, {LayerSpec::Gelu{}, LayerSpec::Gemm{128}}},
      {3, 4, 128, 64, true, {LayerSpec::GeluRepeat{1}, LayerSpec::Gemm{128}}},
      {3, 4, 128, 64, false, {LayerSpec::GeluRepeat{2}, LayerSpec::Gemm{128}}},
      {3, 2, 128, 64, true, {LayerSpec::GeluRepeat{2}, LayerSpec::Gemm{128}}},
      {3, 3, 128, 64, true, {LayerSpec::GeluRepeat{2}, LayerSpec::Gemm{128}}},
      {3, 4, 64, 64, true, {LayerSpec::GeluRepeat{2}, LayerSpec::Gemm{128}}},
      {3, 4, 128, 64, true, {LayerSpec::GeluRepeat{2}, LayerSpec::Gemm{64}}},
  };
  EXPECT_EQ(simplifications(spec), expected);
}

TEST(RandomGraph, ShrinkReachesTheSmallestFailingSpec) {
  // Fails while some GEMM has at least 128 columns on at least 3 tiles.
  const auto still_fails = [](const GraphSpec& spec) {
    return spec.tiles >= 3 && std::ranges::any_of(spec.layers, [](const LayerSpec& layer) {
             const auto* gemm = layer.get_if<LayerSpec::Gemm>();
             return gemm != nullptr && gemm->columns >= 128;
           });
  };
  const GraphSpec failing{
      9,
      40,
      512,
      256,
      true,
      {LayerSpec::Gelu{}, LayerSpec::Gemm{512}, LayerSpec::GeluRepeat{3}, LayerSpec::Gemm{64}}};
  ASSERT_TRUE(still_fails(failing));
  // Shrinking keeps only the GEMM, at 128 columns because 64 would pass. It brings the tiles to 3,
  // rows and columns to 64 and F32 inputs off, and drops both GELU layers and the second GEMM.
  EXPECT_EQ(shrink(failing, still_fails), (GraphSpec{9, 3, 64, 64, false, {LayerSpec::Gemm{128}}}));
  // A description none of whose simplifications fails stays as it is.
  EXPECT_EQ(shrink(failing, [](const GraphSpec&) { return false; }), failing);
}

}  // namespace
}  // namespace orvik::emulator
