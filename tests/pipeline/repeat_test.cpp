// A repeated layer compiled end to end: a carried row-sharded F16 value
// through GELU, whose body is lowered and emitted once whatever the count.
#include <gtest/gtest.h>

#include "orvik/support/expected.hpp"
#include "pipeline/fixture.hpp"

namespace orvik::test {
namespace {

using cg::graph::RegionBuilder;
using cg::graph::RepeatArguments;
using cg::graph::ValueId;

constexpr std::uint16_t TILES = 4;

Mlp gelu_repeat(std::uint32_t count) {
  Mlp m;
  auto& g = m.graph;
  const auto x = *g.host_input("x", {64, 64});
  const auto results = g.repeat(count, {x}, {}, {},
                                [](RegionBuilder& body, const RepeatArguments& args)
                                    -> std::expected<std::vector<ValueId>, cg::graph::GraphError> {
                                  ORVIK_TRY(activated, body.gelu(args.carried[0]));
                                  return std::vector<ValueId>{activated};
                                });
  EXPECT_TRUE(results && g.set_outputs(*results));
  m.config = cg::mid::PipelineConfig(TILES).with_input(
      x, cg::mid::TensorFormat{cg::mid::Precision::F16{}, cg::mid::Layout::row_sharded(TILES)});
  return m;
}

TEST(CompiledRepeat, CodeSizeDoesNotDependOnTheCount) {
  std::vector<pl::CompiledProgram> compiled;
  for (std::uint32_t count : {3u, 300u}) {
    const Mlp m = gelu_repeat(count);
    auto result = pl::compile(m.graph, m.config, compile_options());
    ASSERT_TRUE(result) << result.error();
    check_compiled(*result);
    compiled.push_back(std::move(*result));
  }
  for (std::uint16_t t = 0; t < TILES; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(compiled[0].programs[t].bytes.size(), compiled[1].programs[t].bytes.size());
    EXPECT_NE(compiled[0].programs[t].bytes, compiled[1].programs[t].bytes);
  }
  // Every tile runs the GELU routine in a loop of `count` iterations.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto lowering = pl::tile_lowering(compiled[i]);
    ASSERT_TRUE(lowering) << lowering.error();
    for (std::uint16_t t = 0; t < TILES; ++t) {
      const auto program = lowering->lower_tile(t);
      ASSERT_TRUE(program) << program.error();
      ASSERT_EQ(program->steps.size(), 1u);
      const auto* repeat = program->steps[0].get_if<cg::TileStep::Repeat>();
      ASSERT_NE(repeat, nullptr);
      EXPECT_EQ(repeat->step.count, i == 0 ? 3u : 300u);
      ASSERT_EQ(repeat->step.body.size(), 1u);
      const auto* gelu = repeat->step.body[0].get_if<cg::TileStep::Compute>();
      ASSERT_NE(gelu, nullptr);
      EXPECT_EQ(gelu->step.symbol, cg::kernel::GELU_EXACT_F16);
      // In place: the routine reads and writes the carried value's storage.
      EXPECT_EQ(gelu->step.output_address, gelu->step.input_addresses.at(0));
    }
  }
}

}  // namespace
}  // namespace orvik::test
