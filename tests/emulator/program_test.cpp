// Emitted programs in each of their forms run as their graphs say: repeat
// loops with their stack frames, the invocation loop, cycle samples.
#include <gtest/gtest.h>

#include <random>

#include "orvik/emulator/machine.hpp"
#include "orvik/emulator/numeric.hpp"
#include "orvik/support/expected.hpp"
#include "pipeline/fixture.hpp"

namespace orvik::emulator {
namespace {

namespace cg = codegen;
using cg::graph::RegionBuilder;
using cg::graph::RepeatArguments;
using cg::graph::ValueId;
using cg::mid::Precision;

// Draws the elements uniformly from [-scale, scale) with an mt19937 seeded by seed, and rounds
// each to F16 so the inputs are exactly representable as F16; a given seed gives the same tensor
// on every call.
Tensor random_f16(std::vector<std::uint32_t> shape, std::uint32_t seed, double scale) {
  Tensor t;
  t.shape = cg::graph::TensorShape(std::move(shape));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-scale, scale);
  t.values.resize(t.element_count());
  for (auto& v : t.values) v = round_to(Precision::F16{}, d(rng));
  return t;
}

// Loads the compiled programs with the inputs, runs them and reads the outputs. A failing step is
// reported through EXPECT and yields an empty vector, which the caller's ASSERT on the output
// count then catches; stats is filled only when the run succeeds.
std::vector<Tensor> emulate(const cg::pipeline::CompiledProgram& compiled,
                            const cg::pipeline::CompileOptions& options, const Inputs& inputs,
                            RunStats* stats = nullptr) {
  auto machine = Machine::load(compiled, options.symbols, inputs);
  EXPECT_TRUE(machine) << machine.error();
  if (!machine) return {};
  const auto ran = machine->run();
  EXPECT_TRUE(ran) << ran.error();
  if (!ran) return {};
  if (stats != nullptr) *stats = *ran;
  auto outputs = machine->outputs();
  EXPECT_TRUE(outputs) << outputs.error();
  return outputs ? std::move(*outputs) : std::vector<Tensor>{};
}

// A row-sharded F16 value through `count` GELUs in a repeat: every GELU
// rounds once, so the result is known exactly.
TEST(EmulatedProgram, RepeatLoopAppliesItsBodyCountTimes) {
  constexpr std::uint16_t TILES = 4;
  // Each count also serves as the input seed, so each loop count sees different values.
  for (const std::uint32_t count : {1u, 3u, 17u}) {
    cg::graph::ComputeGraph g;
    const auto x = *g.host_input("x", {64, 64});
    const auto results =
        g.repeat(count, {x}, {}, {},
                 [](RegionBuilder& body, const RepeatArguments& args)
                     -> std::expected<std::vector<ValueId>, cg::graph::GraphError> {
                   ORVIK_TRY(activated, body.gelu(args.carried[0]));
                   return std::vector<ValueId>{activated};
                 });
    ASSERT_TRUE(results && g.set_outputs(*results));
    // x is fed in F16, split by rows over the four tiles.
    const auto config = cg::mid::PipelineConfig(TILES).with_input(
        x, cg::mid::TensorFormat{Precision::F16{}, cg::mid::Layout::row_sharded(TILES)});
    const auto options = test::compile_options();
    const auto compiled = cg::pipeline::compile(g, config, options);
    ASSERT_TRUE(compiled) << compiled.error();
    test::check_compiled(*compiled);
    Inputs inputs{{"x", random_f16({64, 64}, count, 3.0)}};
    const auto outputs = emulate(*compiled, options, inputs);
    ASSERT_EQ(outputs.size(), 1u);
    auto expected = inputs["x"].values;
    // Applies GELU and the F16 rounding count times on the host, so the emulated outputs must
    // match bit for bit.
    for (std::uint32_t i = 0; i < count; ++i) {
      for (auto& v : expected) v = round_to(Precision::F16{}, gelu_exact(v));
    }
    EXPECT_EQ(outputs[0].values, expected) << "count " << count;
  }
}

// The program body runs once per invocation; a GEMM chain computes the same
// output every time.
TEST(EmulatedProgram, InvocationLoopRunsTheBodyAgain) {
  auto m = test::mlp(4, 64, 128);
  Inputs inputs{{"x", random_f16({8, 64}, 1, 1.0)},
                {"W1", random_f16({64, 128}, 2, 0.125)},
                {"W2", random_f16({128, 64}, 3, 0.09)}};
  std::vector<Tensor> once;
  RunStats first{};
  // The order matters: the single invocation runs first and stores its outputs and stats. The
  // three-invocation run must then give the same values with three times the phases and routine
  // calls.
  for (const std::uint32_t invocations : {1u, 3u}) {
    auto options = test::compile_options();
    options.codegen.invocations = invocations;
    const auto compiled = cg::pipeline::compile(m.graph, m.config, options);
    ASSERT_TRUE(compiled) << compiled.error();
    RunStats stats{};
    const auto outputs = emulate(*compiled, options, inputs, &stats);
    ASSERT_EQ(outputs.size(), 1u);
    if (invocations == 1) {
      once = outputs;
      first = stats;
      continue;
    }
    EXPECT_EQ(outputs[0].values, once[0].values);
    EXPECT_EQ(stats.phases, 3 * first.phases);
    EXPECT_EQ(stats.routine_calls, 3 * first.routine_calls);
  }
}

// Filler tiles take part in every phase with the inactive row and compute
// nothing; the program's result does not change.
TEST(EmulatedProgram, FillerTilesJoinEveryPhase) {
  auto m = test::mlp(4, 64, 128);
  Inputs inputs{{"x", random_f16({8, 64}, 1, 1.0)},
                {"W1", random_f16({64, 128}, 2, 0.125)},
                {"W2", random_f16({128, 64}, 3, 0.09)}};
  std::vector<std::vector<double>> results;
  // Runs with 4 and with 7 execution tiles; compile must emit one program per execution tile, and
  // both runs must give equal outputs.
  for (const std::uint16_t execution : {4, 7}) {
    auto options = test::compile_options();
    options.execution_tile_count = execution;
    const auto compiled = cg::pipeline::compile(m.graph, m.config, options);
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_EQ(compiled->programs.size(), execution);
    RunStats stats{};
    const auto outputs = emulate(*compiled, options, inputs, &stats);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_GT(stats.phases, 0u);
    results.push_back(outputs[0].values);
  }
  EXPECT_EQ(results[0], results[1]);
}

// Cycle samples land where the options say, later samples later.
TEST(EmulatedProgram, CycleSamplesAreStored) {
  auto m = test::mlp(4, 64, 128);
  auto options = test::compile_options();
  // Two profile words, at FIRST and FIRST + 4, placed 8 bytes below TILE_MEMORY_END - STACK_BYTES.
  constexpr std::uint32_t FIRST = TILE_MEMORY_END - STACK_BYTES - 8;
  options.codegen.initial_profile_address = FIRST;
  options.codegen.final_profile_address = FIRST + 4;
  const auto compiled = cg::pipeline::compile(m.graph, m.config, options);
  ASSERT_TRUE(compiled) << compiled.error();
  Inputs inputs{{"x", random_f16({8, 64}, 1, 1.0)},
                {"W1", random_f16({64, 128}, 2, 0.125)},
                {"W2", random_f16({128, 64}, 3, 0.09)}};
  auto machine = Machine::load(*compiled, options.symbols, inputs);
  ASSERT_TRUE(machine) << machine.error();
  ASSERT_TRUE(machine->run());
  // On every tile the initial sample must be nonzero and the final one larger.
  for (const auto& tile : machine->tiles()) {
    const std::uint32_t before = tile.memory.word(FIRST);
    const std::uint32_t after = tile.memory.word(FIRST + 4);
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, before) << "tile " << tile.tile;
  }
}

}  // namespace
}  // namespace orvik::emulator
