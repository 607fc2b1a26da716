#include <gtest/gtest.h>

#include <string>

#include "low/mid_fixture.hpp"
#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/codegen/place.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::test {
namespace {

using graph::ComputeGraph;
using graph::RegionBuilder;
using graph::RepeatArguments;
using graph::ValueId;

using Body = std::function<std::expected<std::vector<ValueId>, graph::GraphError>(
    RegionBuilder&, const RepeatArguments&)>;

// acc carried through `count` iterations of `body` over a weight w and a
// sequence of `entries` inputs, planned on 4 tiles with automatic F16 inputs.
std::expected<mid::MidGraph, mid::LoweringError> plan(std::uint32_t count, std::size_t entries,
                                                      const Body& body) {
  ComputeGraph graph;
  const ValueId acc = *graph.host_input("acc", {64, 64});
  const ValueId weight = *graph.parameter("w", {64, 64});
  std::vector<ValueId> xs;
  for (std::size_t i = 0; i < entries; ++i)
    xs.push_back(*graph.host_input("x" + std::to_string(i), {64, 64}));
  const auto sequence = *graph.value_sequence("xs", xs);
  const ValueId result = graph.repeat(count, {acc}, {weight}, {sequence}, body)->front();
  EXPECT_TRUE(graph.set_outputs({result}));
  mid::PipelineConfig config(4);
  for (const graph::GraphInput& input : graph.inputs())
    config = std::move(config).with_automatic_input(input.value, Precision::F16{});
  return mid::lower(graph, config, cost::Ipu21CostModel{});
}

std::expected<low::LowProgram, low::LowLoweringError> lower(const mid::MidGraph& planned) {
  auto program = low::lower_to_tiles(planned, mid::PipelineConfig(4));
  if (program) {
    auto verified = low::verify(*program);
    EXPECT_TRUE(verified.has_value()) << verified.error();
  }
  return program;
}

// acc <- acc + x[i]: the addition may write over the accumulator.
std::expected<std::vector<ValueId>, graph::GraphError> accumulate(RegionBuilder& region,
                                                                  const RepeatArguments& args) {
  ORVIK_TRY(sum, region.add(args.carried[0], args.iterated[0]));
  return std::vector<ValueId>{sum};
}

TEST(PlannedRepeat, LowersOnceWhateverTheCount) {
  auto few = plan(3, 300, accumulate);
  auto many = plan(300, 300, accumulate);
  ASSERT_TRUE(few.has_value()) << few.error();
  ASSERT_TRUE(many.has_value()) << many.error();
  auto low_few = lower(*few);
  auto low_many = lower(*many);
  ASSERT_TRUE(low_few.has_value()) << low_few.error();
  ASSERT_TRUE(low_many.has_value()) << low_many.error();
  EXPECT_EQ(low_few->shards.size(), low_many->shards.size());
  EXPECT_EQ(low_few->kernel_runs.size(), low_many->kernel_runs.size());
  EXPECT_EQ(low_few->local_copies.size(), low_many->local_copies.size());
  EXPECT_EQ(low_few->exchange_phases.size(), low_many->exchange_phases.size());
  EXPECT_EQ(low_few->repeat_runs.size(), low_many->repeat_runs.size());
  // Placement accepts the loop's aliases and sequence strides (300
  // sequence values would not fit tile memory).
  auto short_sequence = plan(3, 3, accumulate);
  ASSERT_TRUE(short_sequence.has_value()) << short_sequence.error();
  auto low_short = lower(*short_sequence);
  ASSERT_TRUE(low_short.has_value()) << low_short.error();
  auto placed = place::place(*low_short);
  EXPECT_TRUE(placed.has_value()) << placed.error();
  for (std::uint16_t t = 0; t < 4; ++t) {
    std::size_t repeats = 0;
    for (const low::TileWorkRef& ref : low_few->work(t)) {
      const auto* entry = ref.get_if<low::TileWorkRef::Repeat>();
      if (entry == nullptr) continue;
      ++repeats;
      const low::RepeatRun& run = *entry->repeat;
      EXPECT_EQ(run.count, 3u);
      EXPECT_EQ(run.body.tile, t);
      ASSERT_EQ(run.iterated.size(), 1u);
      // Only the iterations run are read from the longer sequence.
      EXPECT_EQ(run.iterated[0].inputs.size(), 3u);
      EXPECT_GE(run.iterated[0].alignment, 8u);
      EXPECT_NE(run.iterated[0].stride_bytes, 0u);
      EXPECT_EQ(run.iterated[0].stride_bytes % run.iterated[0].alignment, 0u);
    }
    EXPECT_EQ(repeats, 1u);
  }
}

TEST(PlannedRepeat, AGemmResultCannotBeCarriedInPlace) {
  // acc <- acc x w + x[i]: the sum may only overwrite the fresh product or
  // the sequence value, never the accumulator.
  auto planned = plan(
      3, 3,
      [](RegionBuilder& region,
         const RepeatArguments& args) -> std::expected<std::vector<ValueId>, graph::GraphError> {
        ORVIK_TRY(product, region.gemm(args.carried[0], args.invariants[0]));
        ORVIK_TRY(sum, region.add(product, args.iterated[0]));
        return std::vector<ValueId>{sum};
      });
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(low::lower_to_tiles(*planned, mid::PipelineConfig(4)).error(),
            low::LowLoweringError(low::LowLoweringError::RepeatRequiresInPlace{0}));
}

}  // namespace
}  // namespace orvik::test
