#include <gtest/gtest.h>

#include "orvik/codegen/estimate.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {
namespace {

using mid::AxisTiling;
using mid::Padding;
using mid::Precision;
using mid::TensorAxis;
using mid::TensorTiling;

const Precision F16 = Precision::F16{};

TEST(TileAxisRange, DealsBlocksOutEvenlyFirstPartsLonger) {
  const TensorTiling tiling{
      4, 1, {AxisTiling(TensorAxis::FromEnd{1}, 4, 1, Padding::Reject).with_tile_stride(1)}};
  const TensorType tensor({10}, F16, Layout::row_major(tiling));
  const AxisRange expected[] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
  for (std::uint16_t tile = 0; tile < 4; ++tile)
    EXPECT_EQ(tile_axis_range(tensor, 0, tile), expected[tile]) << tile;
  EXPECT_EQ(maximum_axis_shard_extent(tensor, 0), 3u);
  EXPECT_EQ(maximum_shard_bytes(tensor), 6u);
  EXPECT_EQ(physical_elements(tensor.shape, tensor.format.layout), 10u);
}

TEST(TileAxisRange, FollowsTileStridesOfAGrid) {
  // Columns are split four ways with stride 1; each part is held by two tiles.
  const TensorType right({64, 256}, F16, Layout::amp_right_grid(64, 8, 2, 4));
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    const std::uint32_t part = tile % 4;
    EXPECT_EQ(tile_axis_range(right, 1, tile), (AxisRange{part * 64, part * 64 + 64})) << tile;
    EXPECT_EQ(tile_axis_range(right, 0, tile), (AxisRange{0, 64})) << tile;
  }
  EXPECT_EQ(maximum_axis_shard_extent(right, 1), 64u);
  EXPECT_EQ(maximum_shard_bytes(right), 64u * 64 * 2);
  // Two replicas of every element.
  EXPECT_EQ(physical_elements(right.shape, right.format.layout), 2u * 64 * 256);
}

TEST(ShardEstimates, PaddingCountsAndFailuresSaturate) {
  // The last axis pads from 70 to 128.
  const TensorType padded({2, 5, 70}, F16, Layout::amp_left(64, 5));
  EXPECT_EQ(physical_elements(padded.shape, padded.format.layout), 2u * 5 * 128);
  EXPECT_EQ(maximum_shard_bytes(padded), 2u * 1 * 128 * 2);
  EXPECT_EQ(maximum_axis_shard_extent(padded, 2), 128u);

  // A rank-1 shape has no rows axis: the layout cannot hold it.
  const TensorType unusable({10}, F16, Layout::amp_left(64, 2));
  EXPECT_EQ(physical_elements(unusable.shape, unusable.format.layout), 10u);
  EXPECT_EQ(maximum_shard_bytes(unusable), SATURATED);
  EXPECT_EQ(maximum_axis_shard_extent(unusable, 0), SATURATED);
  EXPECT_EQ(tile_axis_range(unusable, 0, 0), std::nullopt);

  const TensorType no_tiles({4, 4}, F16, Layout::row_major(TensorTiling::replicated(0)));
  EXPECT_EQ(maximum_axis_shard_extent(no_tiles, 0), SATURATED);
  // An axis past the last one has no range.
  const TensorType whole({4, 4}, F16, Layout::row_major(TensorTiling::replicated(2)));
  EXPECT_EQ(tile_axis_range(whole, 2, 0), std::nullopt);
  EXPECT_EQ(tile_axis_range(whole, 1, 1), (AxisRange{0, 4}));
  EXPECT_EQ(maximum_shard_bytes(whole), 32u);
  EXPECT_EQ(physical_elements(whole.shape, whole.format.layout), 32u);
}

}  // namespace
}  // namespace orvik::codegen::estimate
