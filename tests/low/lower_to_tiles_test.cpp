/*
 * Tests lower_to_tiles at the program level. The cases are the error for a zero tile count, the
 * tile lists, inputs, outputs and log records of a program without operations, repeat runs given
 * to every tile, and a planner-lowered MLP that must pass verify at several tile counts with each
 * kernel output on its run's own tile.
 */
#include <gtest/gtest.h>

#include "low/mid_fixture.hpp"
#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/log.hpp"

namespace orvik::test {
namespace {

TEST(LowerToTiles, EmptyTileGroupComesFirst) {
  PlannedProgram p;
  p.value(TensorType({4}, Precision::F32{}, Layout::row_sharded(8)));  // would not fit 0 tiles
  mid::PipelineConfig config(1);
  // The config is built for 1 tile and then set to 0, so EmptyTileGroup must be reported before
  // the value's 8-way sharding is looked at.
  config.tile_count = 0;
  EXPECT_EQ(low::lower_to_tiles(p.graph, config).error(),
            low::LowLoweringError(low::LowLoweringError::EmptyTileGroup{}));
}

TEST(LowerToTiles, NoOperationsGiveEmptyListsAndCanonicalShards) {
  PlannedProgram p;
  // Two row shards on 3 tiles give shards 0 and 1. Tile 2 gets no shard, but it still appears in
  // tiles with an empty work list.
  const MidValueId x = p.value(TensorType({8, 4}, Precision::F32{}, Layout::row_sharded(2)));
  p.graph.inputs.push_back(mid::MidInput{"x", graph::GraphInputKind::Host, x});
  p.graph.outputs.push_back(x);
  // Records at Info level during lowering: one span and one schedule event whose shard count is 2
  // and whose exchange phase count is 0.
  log::CapturingSubscriber captured(log::Level::Info);
  log::ScopedSubscriber scope(captured);
  auto program = p.lower(3);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(program->tile_count, 3);
  ASSERT_EQ(program->tiles.size(), 3u);
  for (std::uint16_t t = 0; t < 3; ++t) {
    EXPECT_EQ(program->tiles[t].tile, t);
    EXPECT_TRUE(program->tiles[t].work.empty());
  }
  EXPECT_EQ(program->inputs,
            (std::vector{low::LowInput{
                "x", graph::GraphInputKind::Host, x, {LowShardId{0}, LowShardId{1}}}}));
  EXPECT_EQ(program->outputs, (std::vector{low::LowValue{x, {LowShardId{0}, LowShardId{1}}}}));
  ASSERT_EQ(captured.spans().size(), 1u);
  EXPECT_EQ(captured.spans()[0].name, "orvik_codegen.low.lower_to_tiles");
  const auto built = captured.events_named("built logical tile schedule");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(*built[0].find("shards"), log::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(*built[0].find("exchange_phases"), log::FieldValue(std::uint64_t{0}));
}

TEST(LowerToTiles, RepeatsRunOnEveryTile) {
  // A repeat binding nothing still gives every tile its run.
  PlannedProgram p;
  // The repeat has no source operation, no operands and no results.
  p.push(std::nullopt, {}, {}, mid::MidOperationKind::Repeat{mid::MidRepeat{}}, std::nullopt,
         std::nullopt);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  // One repeat run per tile, in tile order, each body tagged with its own tile.
  ASSERT_EQ(program->repeat_runs.size(), 2u);
  for (std::uint16_t t = 0; t < 2; ++t) {
    ASSERT_EQ(program->tiles[t].work.size(), 1u);
    EXPECT_EQ(program->repeat_runs[t].body.tile, t);
  }
}

// The main job's MLP, planned and lowered at several tile counts: every
// program keeps the tile-level rules.
TEST(LowerToTiles, PlannedMlpKeepsEveryRule) {
  // rows = 2 * tiles, so each tile count gets a row count that scales with it: 2 rows for 1 tile,
  // 128 for 64.
  for (std::uint16_t tiles : {1, 4, 16, 64}) {
    SCOPED_TRACE(tiles);
    graph::ComputeGraph g;
    const std::uint32_t rows = 2u * tiles;
    auto x = *g.host_input("x", {rows, 256});
    auto w1 = *g.parameter("W1", {256, 512});
    auto w2 = *g.parameter("W2", {512, 256});
    auto hidden = *g.gemm(x, w1);
    auto projected = *g.gemm(*g.gelu(hidden), w2);
    ASSERT_TRUE(g.set_outputs({*g.add(projected, x)}));
    const mid::PipelineConfig config = mid::PipelineConfig(tiles)
                                           .with_automatic_input(x, Precision::F16{})
                                           .with_automatic_input(w1, Precision::F16{})
                                           .with_automatic_input(w2, Precision::F16{});
    auto planned = mid::lower(g, config, cost::Ipu21CostModel{});
    ASSERT_TRUE(planned.has_value()) << planned.error();
    auto program = low::lower_to_tiles(*planned, config);
    ASSERT_TRUE(program.has_value()) << program.error();
    auto verified = low::verify(*program);
    EXPECT_TRUE(verified.has_value()) << verified.error();
    EXPECT_GT(program->kernel_runs.size(), 0u);
    // Every operand view on a shard of the run's own tile.
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
      for (const low::KernelRun* run : runs_of(*program, tile))
        EXPECT_EQ(program->shards[run->output.shard.index()].tile, tile);
  }
}

}  // namespace
}  // namespace orvik::test
