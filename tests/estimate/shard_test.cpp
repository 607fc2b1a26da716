/*
 * Checks per-tile shard geometry. tile_axis_range gives the range of one axis a tile holds after
 * padding, and maximum_axis_shard_extent gives the widest such range over the tiles.
 * maximum_shard_bytes gives the largest shard in bytes, and physical_elements gives the padded
 * element count times the replicas. A layout that cannot hold its shape, zero tiles or an axis
 * past the last one give nullopt or SATURATED. The second half recomputes ranges and shard bytes
 * from the padded shape on every query and compares them with the estimates for the default
 * candidate formats and for layouts with explicit tile strides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "orvik/codegen/estimate.hpp"
#include "orvik/codegen/mid.hpp"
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
  // Trace: 10 one-element blocks over 4 parts give 2 each with 2 left over, handed to the first
  // two parts, so the parts hold 3, 3, 2 and 2.
  const AxisRange expected[] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
  for (std::uint16_t tile = 0; tile < 4; ++tile)
    EXPECT_EQ(tile_axis_range(tensor, 0, tile), expected[tile]) << tile;
  EXPECT_EQ(maximum_axis_shard_extent(tensor, 0), 3u);
  // The widest shard is 3 F16 elements, 6 bytes; nothing is padded, so there are 10 elements in
  // all.
  EXPECT_EQ(maximum_shard_bytes(tensor), 6u);
  EXPECT_EQ(physical_elements(tensor.shape, tensor.format.layout), 10u);
}

TEST(TileAxisRange, FollowsTileStridesOfAGrid) {
  // Columns are split four ways with stride 1; each part is held by two tiles.
  const TensorType right({64, 256}, F16, Layout::amp_right_grid(64, 8, 2, 4));
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    const std::uint32_t part = tile % 4;
    // A tile's column part is tile % 4, so tiles 0 and 4 both hold columns 0..64, and every tile
    // holds all 64 rows.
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
  // With 70 padded to 128 and the 5 middle rows split one per tile, a shard is 2 × 1 × 128 F16
  // elements.
  EXPECT_EQ(maximum_shard_bytes(padded), 2u * 1 * 128 * 2);
  EXPECT_EQ(maximum_axis_shard_extent(padded, 2), 128u);

  // A rank-1 shape has no rows axis: the layout cannot hold it.
  const TensorType unusable({10}, F16, Layout::amp_left(64, 2));
  // physical_elements reports the unpadded count when the layout cannot hold the shape, while the
  // shard queries saturate.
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
  // Each of the two replicas holds all 16 F16 elements: 32 bytes per shard and 32 elements in all.
  EXPECT_EQ(maximum_shard_bytes(whole), 32u);
  EXPECT_EQ(physical_elements(whole.shape, whole.format.layout), 32u);
}

}  // namespace
}  // namespace orvik::codegen::estimate

namespace orvik::codegen::estimate {
namespace {

// The per-tile rule read directly off the layout, padding the shape on every
// query; the estimates precompute the padding and the axis splits instead.
std::optional<AxisRange> reference_range(const TensorType& tensor, std::size_t axis,
                                         std::uint32_t tile) {
  const mid::Layout& layout = tensor.format.layout;
  const auto padded = layout.padded_shape(tensor.shape);
  if (!padded) return std::nullopt;
  const auto strides = layout.tiling.axis_strides();
  // A shape the layout cannot pad, strides that cannot be formed or an axis past the rank give no
  // range.
  if (!strides || axis >= padded->rank()) return std::nullopt;
  for (std::size_t a = 0; a < layout.tiling.axes.size(); ++a) {
    const mid::AxisTiling& tiling = layout.tiling.axes[a];
    const auto index = tiling.axis.resolve(padded->rank());
    if (!index || *index != axis) continue;
    // Trace for 10 blocks over 4 parts at coordinate 2: first = 2 × 2 + min(2, 2) = 6 and held = 2
    // + 0 = 2, giving 6..8. The coordinate is the tile divided by the axis stride, modulo the
    // parts, so tiles past the group wrap around; an axis with no tiling entry is held whole.
    const std::uint64_t b = tiling.block_size, p = tiling.partitions;
    const std::uint64_t blocks = padded->extents[axis] / b;
    const std::uint64_t coordinate = (tile / (*strides)[a]) % p;
    const std::uint64_t first = blocks / p * coordinate + std::min(coordinate, blocks % p);
    const std::uint64_t held = blocks / p + (coordinate < blocks % p ? 1 : 0);
    return AxisRange{static_cast<std::uint32_t>(first * b),
                     static_cast<std::uint32_t>((first + held) * b)};
  }
  return AxisRange{0, padded->extents[axis]};
}

std::uint64_t reference_shard_bytes(const TensorType& tensor) {
  const mid::Layout& layout = tensor.format.layout;
  const auto padded = layout.padded_shape(tensor.shape);
  if (!padded) return SATURATED;
  std::uint64_t elements = 1;
  for (std::size_t i = 0; i < padded->rank(); ++i) {
    std::uint64_t contribution = padded->extents[i];
    for (const mid::AxisTiling& tiling : layout.tiling.axes) {
      const auto index = tiling.axis.resolve(padded->rank());
      if (!index || *index != i) continue;
      // Each tiled axis contributes its widest part, ceil(blocks / parts) whole blocks; untiled
      // axes count in full, and the product saturates rather than wrapping.
      contribution =
          ceil_div(contribution / tiling.block_size, tiling.partitions) * tiling.block_size;
      break;
    }
    elements = sat_mul(elements, contribution);
  }
  return sat_mul(elements, tensor.format.precision.bytes());
}

void expect_matches_reference(const TensorType& tensor) {
  const std::uint16_t tiles = tensor.format.layout.tiling.tile_count;
  // The loop goes one axis past the rank, so the missing range and the SATURATED extent are
  // checked too.
  for (std::size_t axis = 0; axis <= tensor.shape.rank(); ++axis) {
    std::optional<std::uint64_t> widest;
    // One tile past the group too: GEMM estimates read operands at the
    // output's tile indices.
    for (std::uint32_t tile = 0; tile <= tiles; ++tile) {
      const auto expected = reference_range(tensor, axis, tile);
      ASSERT_EQ(tile_axis_range(tensor, axis, static_cast<std::uint16_t>(tile)), expected)
          << tensor << " axis " << axis << " tile " << tile;
      // Only real tiles count toward the widest range; an axis with no range on any of them must
      // report SATURATED.
      if (expected && tile < tiles) widest = std::max(widest.value_or(0), expected->length());
    }
    EXPECT_EQ(maximum_axis_shard_extent(tensor, axis), widest.value_or(SATURATED))
        << tensor << " axis " << axis;
  }
  EXPECT_EQ(maximum_shard_bytes(tensor), reference_shard_bytes(tensor)) << tensor;
}

TEST(ShardEstimates, MatchTheLiteralPerTileRuleForEveryDefaultFormat) {
  const TensorShape shapes[] = {{24, 256}, {3, 10, 70}, {5, 130}, {100}, {2, 3, 7, 64}};
  // Formats come from every input and output of the default candidates at each tile count, and
  // each format meets shapes of rank 1 to 4.
  for (std::uint16_t tiles : {1, 4, 6, 12}) {
    std::vector<mid::TensorFormat> formats;
    for (const mid::OperatorCandidate& candidate : mid::default_operator_candidates(tiles)) {
      for (const mid::OperandRequirement& input : candidate.inputs) formats.push_back(input.format);
      formats.push_back(candidate.output.format);
    }
    for (const mid::TensorFormat& format : formats)
      for (const TensorShape& shape : shapes) expect_matches_reference(TensorType(shape, format));
  }
}

TEST(ShardEstimates, MatchTheLiteralPerTileRuleForExplicitStrides) {
  const auto fe = [](std::uint16_t n) { return TensorAxis(TensorAxis::FromEnd{n}); };
  const mid::Layout layouts[] = {
      // Rows vary slowest, columns with stride 1, two replicas in between.
      Layout::row_major(TensorTiling{12,
                                     2,
                                     {AxisTiling(fe(2), 2, 1, Padding::Zero).with_tile_stride(6),
                                      AxisTiling(fe(1), 3, 8, Padding::Zero).with_tile_stride(1)}}),
      // An axis named from the start and one from the end.
      Layout::row_major(TensorTiling{6,
                                     1,
                                     {AxisTiling(TensorAxis::FromStart{0}, 2, 1, Padding::Zero),
                                      AxisTiling(fe(1), 3, 16, Padding::Zero)}}),
      // More parts than blocks: trailing parts are empty.
      Layout::row_major(TensorTiling{8, 1, {AxisTiling(fe(1), 8, 32, Padding::Zero)}}),
  };
  // Each layout meets shapes of rank 2 and 3, including one with a trailing axis of 1.
  const TensorShape shapes[] = {{5, 40}, {3, 7, 33}, {2, 1}};
  for (const mid::Layout& layout : layouts)
    for (const TensorShape& shape : shapes)
      expect_matches_reference(TensorType(shape, mid::Precision::F32{}, layout));
}

}  // namespace
}  // namespace orvik::codegen::estimate
