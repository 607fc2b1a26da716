/*
 * Checks the shard extent arithmetic of the low lowering. shard_extents splits a tensor type into
 * one extent list per tile, narrow_view and broadcast_view cut views out of one shard, and
 * intersect_extents finds the real elements two extent lists share. Each extent has a start, an
 * end of real (logical) data and an end that includes padding (physical), and the tests hold start
 * <= logical_end <= physical_end throughout. With default strides, tiles are listed partition by
 * partition with replicas next to each other.
 */
#include <gtest/gtest.h>

#include <map>

#include "orvik/codegen/low.hpp"

namespace orvik::codegen::low {
namespace {

using mid::AxisTiling;
using mid::Layout;
using mid::MemoryClass;
using mid::Padding;
using mid::Precision;
using mid::TensorAxis;
using mid::TensorTiling;

TensorType row_major_type(TensorShape shape, TensorTiling tiling) {
  return TensorType(std::move(shape), Precision::F32{}, Layout::row_major(std::move(tiling)));
}

// Arguments follow ShardExtent order: axis, start, logical end, physical end. For example,
// extent(0, 4, 5, 8) is rows [4, 8) of which only row 4 is real.
ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t logical,
                   std::uint32_t physical) {
  return {axis, start, logical, physical};
}

struct ShardingCase {
  std::string name;
  TensorType type;
  std::vector<ExtentList> tiles;
};

// In the first case FromEnd{2} of a rank-2 shape names axis 0, and 10 rows make 5 blocks of 2,
// split 2, 2, 1 over 3 tiles. In the second, 5 rows zero-padded to 8 make 2 blocks of 4, so the
// second tile has real rows only up to 5 and the third gets the empty range [8, 8).
TEST(ShardExtents, WorkedExamples) {
  // In the replica case tiles 0 and 1 hold part 0 and tiles 2 and 3 hold part 1. In the grid case
  // every tile keeps all rows while neighbouring tiles alternate between column halves.
  const std::vector<ShardingCase> cases = {
      {"rows of [10, 7] over 3 tiles in blocks of 2",
       row_major_type(
           {10, 7},
           TensorTiling{3, 1, {AxisTiling(TensorAxis::FromEnd{2}, 3, 2, Padding::Reject)}}),
       {{extent(0, 0, 4, 4), extent(1, 0, 7, 7)},
        {extent(0, 4, 8, 8), extent(1, 0, 7, 7)},
        {extent(0, 8, 10, 10), extent(1, 0, 7, 7)}}},
      {"[5] in blocks of 4 over 3 tiles: the last is empty",
       row_major_type(
           {5}, TensorTiling{3, 1, {AxisTiling(TensorAxis::FromStart{0}, 3, 4, Padding::Zero)}}),
       {{extent(0, 0, 4, 4)}, {extent(0, 4, 5, 8)}, {extent(0, 8, 8, 8)}}},
      {"two replicas with default strides",
       row_major_type(
           {4, 3},
           TensorTiling{4, 2, {AxisTiling(TensorAxis::FromStart{0}, 2, 1, Padding::Reject)}}),
       {{extent(0, 0, 2, 2), extent(1, 0, 3, 3)},
        {extent(0, 0, 2, 2), extent(1, 0, 3, 3)},
        {extent(0, 2, 4, 4), extent(1, 0, 3, 3)},
        {extent(0, 2, 4, 4), extent(1, 0, 3, 3)}}},
      {"a tile stride of 1 walks the columns first",
       TensorType({64, 128}, Precision::F16{}, Layout::amp_right_grid(64, 4, 2, 2)),
       {{extent(0, 0, 64, 64), extent(1, 0, 64, 64)},
        {extent(0, 0, 64, 64), extent(1, 64, 128, 128)},
        {extent(0, 0, 64, 64), extent(1, 0, 64, 64)},
        {extent(0, 0, 64, 64), extent(1, 64, 128, 128)}}},
      {"replicated",
       row_major_type({2, 3}, TensorTiling::replicated(2)),
       {{extent(0, 0, 2, 2), extent(1, 0, 3, 3)}, {extent(0, 0, 2, 2), extent(1, 0, 3, 3)}}},
  };
  for (const ShardingCase& c : cases) {
    // All cases share one loop, so the trace names the case behind any failure.
    SCOPED_TRACE(c.name);
    auto tiles = shard_extents(c.type);
    ASSERT_TRUE(tiles.has_value()) << tiles.error();
    EXPECT_EQ(*tiles, c.tiles);
  }
}

// Every shard covers whole blocks, and the shards of one replica cover the
// padded extent exactly once.
TEST(ShardExtents, ShardsCoverThePaddedExtentOncePerReplica) {
  // There are 2 * partitions tiles with 2 replicas, so replica r of partition p is tile 2p + r, as
  // the indexing below assumes.
  for (std::uint16_t partitions : {1, 3, 5, 8}) {
    for (std::uint32_t extent_size : {1u, 7u, 16u, 33u}) {
      const std::uint32_t block = 4;
      const TensorType type = row_major_type(
          {extent_size, 2},
          TensorTiling{static_cast<std::uint16_t>(2 * partitions),
                       2,
                       {AxisTiling(TensorAxis::FromStart{0}, partitions, block, Padding::Zero)}});
      auto tiles = shard_extents(type);
      ASSERT_TRUE(tiles.has_value()) << tiles.error();
      // This rounds up to a whole block: 33 rows give (33 + 3) / 4 * 4 = 36, and 1 row gives 4.
      const std::uint32_t padded = (extent_size + block - 1) / block * block;
      for (std::uint16_t replica = 0; replica < 2; ++replica) {
        std::uint32_t covered = 0;
        for (std::uint16_t p = 0; p < partitions; ++p) {
          const ShardExtent& rows = (*tiles)[2 * p + replica][0];
          EXPECT_EQ(rows.start, covered);
          EXPECT_EQ(rows.start % block, 0u);
          EXPECT_EQ(rows.physical_end % block, 0u);
          EXPECT_LE(rows.start, rows.logical_end);
          EXPECT_LE(rows.logical_end, rows.physical_end);
          // Each shard that holds anything spans at least one block of 4. So with 8 partitions and
          // 7 rows padded to 8, at least six shards must be empty, and those may hold no real
          // rows.
          if (rows.start == rows.physical_end) {
            EXPECT_EQ(rows.logical_end, rows.start);
          }
          covered = rows.physical_end;
        }
        EXPECT_EQ(covered, padded) << partitions << " parts of " << extent_size;
      }
    }
  }
}

TEST(ShardExtents, Errors) {
  // 5 rows cannot form blocks of 2, and Padding::Reject forbids padding them to 6.
  auto indivisible = shard_extents(row_major_type(
      {5}, TensorTiling{2, 1, {AxisTiling(TensorAxis::FromStart{0}, 2, 2, Padding::Reject)}}));
  ASSERT_FALSE(indivisible);
  EXPECT_TRUE(indivisible.error().is<LowLoweringError::Layout>()) << indivisible.error();

  // Axis indices must fit 16 bits.
  const TensorShape deep(std::vector<std::uint32_t>(65537, 1));
  // 65537 axes put the last index at 65536, one past the uint16_t range, while the size-1 axes
  // keep the tensor tiny.
  EXPECT_EQ(shard_extents(row_major_type(deep, TensorTiling::replicated(1))).error(),
            LowLoweringError(LowLoweringError::IdOverflow{}));
}

// Builds a tile-0 shard with hand-written extents, so views are tested apart from shard_extents.
LowShard shard_of(TensorShape shape, std::vector<ShardExtent> extents, std::uint32_t id = 1) {
  return LowShard{LowShardId{id}, 0, row_major_type(std::move(shape), TensorTiling::replicated(1)),
                  std::move(extents), ShardDefinition::Value{MidValueId{0}}};
}

TEST(NarrowView, NarrowsNamedAxesAndRefusesBadRanges) {
  // Rows [4, 12) of which [4, 10) are real, columns [0, 8).
  const LowShard shard = shard_of({10, 8}, {extent(0, 4, 10, 12), extent(1, 0, 8, 8)});
  // ViewRange is axis, start, end. Narrowing rows to [8, 12) keeps physical end 12 and clips the
  // real end to the shard's 10, and the unnamed column axis keeps its extent.
  const std::vector<ViewRange> rows = {{0, 8, 12}};
  auto view = narrow_view(shard, rows);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->shard, shard.id);
  EXPECT_EQ(view->extents, (std::vector{extent(0, 8, 10, 12), extent(1, 0, 8, 8)}));
  // A range wholly in padding gets logical_end == start, while columns [2, 3) lie inside the real
  // 8.
  const std::vector<ViewRange> padding_only = {{0, 10, 12}, {1, 2, 3}};
  EXPECT_EQ(narrow_view(shard, padding_only)->extents,
            (std::vector{extent(0, 10, 10, 12), extent(1, 2, 3, 3)}));

  // These are rejected in turn: an empty range, an end past 12, a start before 4, and an axis the
  // shard lacks.
  for (const ViewRange& bad :
       {ViewRange{0, 6, 6}, ViewRange{0, 8, 13}, ViewRange{0, 2, 6}, ViewRange{2, 0, 1}}) {
    const std::vector<ViewRange> ranges = {bad};
    EXPECT_EQ(narrow_view(shard, ranges).error(),
              LowLoweringError(LowLoweringError::InvalidOperatorPlan{}))
        << bad;
  }
}

TEST(BroadcastView, TrailingAxesBroadcast) {
  const LowShard output = shard_of({8, 8}, {extent(0, 4, 6, 6), extent(1, 0, 8, 8)}, 2);
  const LowShard row = shard_of({1, 8}, {extent(0, 0, 1, 1), extent(1, 0, 8, 8)});
  EXPECT_EQ(broadcast_view(row, output),
            (ShardView{row.id, {extent(0, 0, 1, 1), extent(1, 0, 8, 8)}}));
  const LowShard half_row = shard_of({1, 8}, {extent(0, 0, 1, 1), extent(1, 0, 4, 4)});
  // Four of the output's eight columns are not covered.
  EXPECT_EQ(broadcast_view(half_row, output), std::nullopt);
  // A vector lines up with the last axis.
  const LowShard vector = shard_of({8}, {extent(0, 0, 8, 8)});
  EXPECT_EQ(broadcast_view(vector, output), (ShardView{vector.id, {extent(0, 0, 8, 8)}}));
  const LowShard deeper =
      shard_of({1, 8, 8}, {extent(0, 0, 1, 1), extent(1, 0, 8, 8), extent(2, 0, 8, 8)});
  // An operand of higher rank than the output cannot broadcast into it.
  EXPECT_EQ(broadcast_view(deeper, output), std::nullopt);
  // The same rows of a full operand, without the output's padding.
  const LowShard full = shard_of({8, 8}, {extent(0, 0, 8, 8), extent(1, 0, 8, 8)});
  const std::vector<ShardExtent> padded = {extent(0, 4, 5, 6), extent(1, 0, 8, 8)};
  // The view keeps rows from 4 but ends both its logical and physical ends at row 5, the requested
  // extent's real end.
  EXPECT_EQ(broadcast_view_for_extents(full, output, padded),
            (ShardView{full.id, {extent(0, 4, 5, 5), extent(1, 0, 8, 8)}}));
  // An empty broadcast shard holds nothing to read.
  const LowShard empty_row = shard_of({1, 8}, {extent(0, 0, 0, 0), extent(1, 0, 8, 8)});
  EXPECT_EQ(broadcast_view(empty_row, output), std::nullopt);
}

TEST(IntersectExtents, RealElementsOnly) {
  const std::vector<ShardExtent> left = {extent(0, 0, 4, 4), extent(1, 0, 6, 8)};
  const std::vector<ShardExtent> overlapping = {extent(0, 2, 6, 6), extent(1, 4, 8, 8)};
  // Rows [2, 6) meet [0, 4) in [2, 4). Columns [4, 8) meet left's real [0, 6) in [4, 6), and the
  // physical end is cut to 6 too.
  EXPECT_EQ(intersect_extents(left, overlapping),
            (std::vector{extent(0, 2, 4, 4), extent(1, 4, 6, 6)}));
  const std::vector<ShardExtent> touching = {extent(0, 4, 8, 8), extent(1, 0, 8, 8)};
  // Half-open [0, 4) and [4, 8) share no row.
  EXPECT_EQ(intersect_extents(left, touching), std::nullopt);
  // Columns 6 and 7 of `left` are padding.
  const std::vector<ShardExtent> in_padding = {extent(0, 0, 4, 4), extent(1, 6, 8, 8)};
  EXPECT_EQ(intersect_extents(left, in_padding), std::nullopt);
  const std::vector<ShardExtent> shorter = {extent(0, 0, 4, 4)};
  // Lists of different lengths never intersect.
  EXPECT_EQ(intersect_extents(left, shorter), std::nullopt);
}

}  // namespace
}  // namespace orvik::codegen::low
