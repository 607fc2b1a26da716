/*
 * Pads a tensor's shape once and records, for each padded axis, how its tiling splits it into
 * parts by tile stride, partition count and block size. range gives one tile's slice of an axis
 * directly. AxisRangeWalk yields the same slices for tiles 0, 1, 2, ... by counting down instead
 * of dividing. maximum_extent and maximum_shard_elements bound the largest shard from the splits
 * alone, and OperandGeometries builds the geometry of every operand of one operation.
 */
#include "estimate/tensor_geometry.hpp"

#include <algorithm>

#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate::detail {

std::optional<TensorGeometry> TensorGeometry::of(const TensorType& tensor) {
  const Layout& layout = tensor.format.layout;
  auto padded = layout.padded_shape(tensor.shape);
  if (!padded) return std::nullopt;
  const auto strides = layout.tiling.axis_strides();
  if (!strides) return std::nullopt;

  std::vector<AxisSplit> splits(padded->rank());
  // Walk the tilings backwards so that the first one naming an axis wins.
  for (std::size_t a = layout.tiling.axes.size(); a-- > 0;) {
    const mid::AxisTiling& tiling = layout.tiling.axes[a];
    const auto index = tiling.axis.resolve(padded->rank());
    // A tiling whose axis does not resolve at this rank is ignored, which leaves the axis unsplit
    // if no other tiling names it.
    if (!index) continue;
    splits[*index] = AxisSplit{(*strides)[a], tiling.partitions, tiling.block_size};
  }
  return TensorGeometry(layout.tiling.tile_count, std::move(*padded), std::move(splits));
}

std::optional<AxisRange> TensorGeometry::range(std::size_t axis, std::uint32_t tile) const {
  if (axis >= padded_.rank()) return std::nullopt;
  const std::uint32_t extent = padded_.extents[axis];
  const AxisSplit& split = splits_[axis];
  if (split.partitions == 0) return AxisRange{0, extent};
  // With stride 4 and 3 partitions, tile 13 gives 13 / 4 = 3 and 3 % 3 = 0, so part 0.
  const std::uint64_t coordinate = (tile / split.stride) % split.partitions;
  const mid::AxisPartBlocks part =
      mid::axis_part_blocks(extent / split.block_size, split.partitions, coordinate);
  // Within the padded extent, so within 32 bits.
  return AxisRange{
      static_cast<std::uint32_t>(part.first_block * split.block_size),
      static_cast<std::uint32_t>((part.first_block + part.block_count) * split.block_size)};
}

AxisRangeWalk::AxisRangeWalk(const TensorGeometry& geometry, std::size_t axis) {
  // An out-of-range axis leaves current_ empty and partitions_ zero, so next returns nothing
  // forever.
  if (axis >= geometry.padded_.rank()) return;
  extent_ = geometry.padded_.extents[axis];
  const TensorGeometry::AxisSplit& split = geometry.splits_[axis];
  if (split.partitions == 0) {
    // An unsplit axis gives every tile the full range; next never advances because partitions_
    // stays zero.
    current_ = AxisRange{0, extent_};
    return;
  }
  stride_ = split.stride;
  partitions_ = split.partitions;
  block_size_ = split.block_size;
  until_next_ = stride_;
  enter_part();
}

void AxisRangeWalk::enter_part() {
  const mid::AxisPartBlocks part = mid::axis_part_blocks(extent_ / block_size_, partitions_, part_);
  current_ =
      AxisRange{static_cast<std::uint32_t>(part.first_block * block_size_),
                static_cast<std::uint32_t>((part.first_block + part.block_count) * block_size_)};
}

std::optional<AxisRange> AxisRangeWalk::next() {
  const std::optional<AxisRange> range = current_;
  // With stride 2 and 3 partitions, tiles 0 and 1 get part 0, tiles 2 and 3 part 1, tiles 4 and 5
  // part 2, and tile 6 part 0 again, matching (tile / stride) % partitions in range.
  if (partitions_ != 0 && --until_next_ == 0) {
    until_next_ = stride_;
    if (++part_ == partitions_) part_ = 0;
    enter_part();
  }
  return range;
}

std::uint64_t TensorGeometry::maximum_extent(std::size_t axis) const {
  if (tile_count_ == 0 || axis >= padded_.rank()) return SATURATED;
  const std::uint32_t extent = padded_.extents[axis];
  const AxisSplit& split = splits_[axis];
  if (split.partitions == 0) return extent;
  // Tile 0 holds part 0, and parts are dealt out so that no part has more
  // blocks than the first: its length is the largest, without visiting the
  // other tiles.
  return ceil_div(std::uint64_t{extent / split.block_size}, split.partitions) * split.block_size;
}

std::uint64_t TensorGeometry::maximum_shard_elements() const {
  std::uint64_t elements = 1;
  // Each axis contributes its own largest part independently, so the product bounds the largest
  // shard.
  for (std::size_t i = 0; i < padded_.rank(); ++i) {
    const AxisSplit& split = splits_[i];
    std::uint64_t contribution = padded_.extents[i];
    // The padded extent is a whole number of blocks.
    if (split.partitions != 0)
      contribution = ceil_div(contribution / split.block_size, split.partitions) * split.block_size;
    elements = sat_mul(elements, contribution);
  }
  return elements;
}

std::uint64_t shard_bytes(const MaybeGeometry& geometry, const TensorType& tensor) {
  if (!geometry) return SATURATED;
  return sat_mul(geometry->maximum_shard_elements(), tensor.format.precision.bytes());
}

OperandGeometries::OperandGeometries(std::span<const TensorType> inputs, const TensorType& output)
    : inputs(inputs), output(output), output_geometry(TensorGeometry::of(output)) {
  input_geometries.reserve(inputs.size());
  for (const TensorType& input : inputs) input_geometries.push_back(TensorGeometry::of(input));
}

}  // namespace orvik::codegen::estimate::detail
