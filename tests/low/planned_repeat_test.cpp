#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "low/mid_fixture.hpp"
#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/kernel.hpp"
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

// Plans `graph` on 4 tiles: the inputs in `fixed` take that format, the
// others are automatic F16.
std::expected<mid::MidGraph, mid::LoweringError> plan(
    const ComputeGraph& graph, const std::map<ValueId, mid::TensorFormat>& fixed = {}) {
  mid::PipelineConfig config(4);
  for (const graph::GraphInput& input : graph.inputs()) {
    if (auto it = fixed.find(input.value); it != fixed.end())
      config = std::move(config).with_input(input.value, it->second);
    else
      config = std::move(config).with_automatic_input(input.value, Precision::F16{});
  }
  return mid::lower(graph, config, cost::Ipu21CostModel{});
}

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
  return plan(graph);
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

// `count` iterations of `body` over host inputs carried with the `carried`
// shapes and invariant with the `invariant` shapes, declared in that order
// (value ids from 0); the repeat's results are the outputs.
ComputeGraph repeat_graph(std::uint32_t count, const std::vector<graph::TensorShape>& carried,
                          const std::vector<graph::TensorShape>& invariant, const Body& body) {
  ComputeGraph graph;
  std::vector<ValueId> carried_ids;
  std::vector<ValueId> invariant_ids;
  for (const graph::TensorShape& shape : carried)
    carried_ids.push_back(*graph.host_input("c", shape));
  for (const graph::TensorShape& shape : invariant)
    invariant_ids.push_back(*graph.host_input("i", shape));
  auto results = graph.repeat(count, carried_ids, invariant_ids, {}, body);
  EXPECT_TRUE(results.has_value() && graph.set_outputs(*results).has_value());
  return graph;
}

// x <- gelu(x).
std::expected<std::vector<ValueId>, graph::GraphError> gelu_in_place(RegionBuilder& region,
                                                                     const RepeatArguments& args) {
  ORVIK_TRY(result, region.gelu(args.carried[0]));
  return std::vector<ValueId>{result};
}

// Work entries of every tile, repeat bodies included.
std::size_t work_items(const low::LowProgram& program) {
  std::size_t items = 0;
  for (std::uint16_t t = 0; t < program.tile_count; ++t) {
    for (const low::TileWorkRef& ref : program.work(t)) {
      ++items;
      if (const auto* entry = ref.get_if<low::TileWorkRef::Repeat>())
        items += program.work(entry->repeat->body).size();
    }
  }
  return items;
}

const mid::TensorFormat F16_ROWS{Precision::F16{}, Layout::row_sharded(4)};

TEST(PlannedRepeat, GeluBodyRunsInPlaceOfTheCarriedValue) {
  auto few = plan(repeat_graph(3, {{64, 64}}, {}, gelu_in_place), {{ValueId{0}, F16_ROWS}});
  auto many = plan(repeat_graph(300, {{64, 64}}, {}, gelu_in_place), {{ValueId{0}, F16_ROWS}});
  ASSERT_TRUE(few.has_value()) << few.error();
  ASSERT_TRUE(many.has_value()) << many.error();
  auto low_few = lower(*few);
  auto low_many = lower(*many);
  ASSERT_TRUE(low_few.has_value()) << low_few.error();
  ASSERT_TRUE(low_many.has_value()) << low_many.error();
  EXPECT_EQ(work_items(*low_few), work_items(*low_many));
  EXPECT_EQ(low_few->shards.size(), low_many->shards.size());
  EXPECT_EQ(low_few->kernel_runs.size(), low_many->kernel_runs.size());

  auto build = kernel::KernelBuildPlan::from_program(*low_few);
  ASSERT_TRUE(build.has_value()) << build.error();
  ASSERT_EQ(build->compilations.size(), 1u);
  EXPECT_EQ(build->compilations[0].name, "gelu_f16");
  auto placed = place::place(*low_few);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  for (std::uint16_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    const auto work = low_few->work(t);
    ASSERT_EQ(work.size(), 1u);
    const auto* entry = work[0].get_if<low::TileWorkRef::Repeat>();
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->repeat->carried.size(), 1u);
    const low::RepeatCarried& carried = entry->repeat->carried[0];
    const auto body = low_few->work(entry->repeat->body);
    ASSERT_EQ(body.size(), 1u);
    const auto* kernel = body[0].get_if<low::TileWorkRef::Kernel>();
    ASSERT_NE(kernel, nullptr);
    const low::KernelRun& gelu = *kernel->run;
    EXPECT_EQ(gelu.kernel(),
              low::TileKernel(low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}}));
    ASSERT_EQ(gelu.inputs.size(), 1u);
    EXPECT_EQ(gelu.inputs[0].views[0].shard, carried.argument);
    EXPECT_EQ(gelu.output.shard, carried.yielded);
    auto call = build->call(gelu);
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->symbol, "orvik_gelu_exact_f16");
    // The GELU writes over its operand: the carried value keeps one address.
    const std::uint32_t address = placed->shard_addresses.at(carried.initial);
    for (const LowShardId shard : {carried.argument, carried.yielded, carried.result})
      EXPECT_EQ(placed->shard_addresses.at(shard), address) << shard;
  }
}

// acc <- acc + attention(q, k, v): the addition writes over the accumulator,
// so the loop lowers and places; no built routine computes flash attention.
TEST(PlannedRepeat, AttentionBodyLowersButHasNoRoutine) {
  const graph::TensorShape shape{4, 64, 64};
  auto planned = plan(repeat_graph(
      3, {shape}, {shape, shape, shape},
      [](RegionBuilder& region,
         const RepeatArguments& args) -> std::expected<std::vector<ValueId>, graph::GraphError> {
        ORVIK_TRY(attention, region.flash_attention(args.invariants[0], args.invariants[1],
                                                    args.invariants[2]));
        ORVIK_TRY(sum, region.add(args.carried[0], attention));
        return std::vector<ValueId>{sum};
      }));
  ASSERT_TRUE(planned.has_value()) << planned.error();
  auto program = lower(*planned);
  ASSERT_TRUE(program.has_value()) << program.error();
  auto placed = place::place(*program);
  EXPECT_TRUE(placed.has_value()) << placed.error();
  auto build = kernel::KernelBuildPlan::from_program(*program);
  ASSERT_FALSE(build.has_value());
  const auto* unavailable = build.error().get_if<kernel::KernelAbiError::Unavailable>();
  ASSERT_NE(unavailable, nullptr) << build.error();
  EXPECT_TRUE(unavailable->kernel.is<mid::TileKernelSpec::FlashAttention>());
}

TEST(PlannedRepeat, YieldsNotComputedInPlaceAreRefused) {
  const graph::TensorShape heads{4, 64, 64};
  struct Case {
    std::string_view name;
    ComputeGraph graph;
    std::map<ValueId, mid::TensorFormat> fixed;
  };
  const Case cases[] = {
      // The planner spreads the one-tile value over four tiles for the GELU
      // and gathers the result back: the yield comes out of a rearrangement,
      // which writes fresh storage.
      {"gelu over a one-tile value",
       repeat_graph(3, {{64, 64}}, {}, gelu_in_place),
       {{ValueId{0}, {Precision::F16{}, Layout::row_sharded(1)}}}},
      // Flash attention writes fresh storage, and so does the rearrangement
      // of its result back into the carried layout.
      {"attention of the carried query",
       repeat_graph(3, {heads}, {heads, heads},
                    [](RegionBuilder& region, const RepeatArguments& args)
                        -> std::expected<std::vector<ValueId>, graph::GraphError> {
                      ORVIK_TRY(attention,
                                region.flash_attention(args.carried[0], args.invariants[0],
                                                       args.invariants[1]));
                      return std::vector<ValueId>{attention};
                    }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planned = plan(c.graph, c.fixed);
    ASSERT_TRUE(planned.has_value()) << planned.error();
    EXPECT_EQ(low::lower_to_tiles(*planned, mid::PipelineConfig(4)).error(),
              low::LowLoweringError(low::LowLoweringError::RepeatRequiresInPlace{0}));
  }
}

}  // namespace
}  // namespace orvik::test
