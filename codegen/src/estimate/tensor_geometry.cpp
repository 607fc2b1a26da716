#include "estimate/tensor_geometry.hpp"

#include <algorithm>

#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate::detail {

std::optional<TensorGeometry> TensorGeometry::of(const TensorType& tensor) {
  const Layout& layout = tensor.format.layout;
  auto padded = layout.padded_shape(tensor.shape);
  if (!padded) return std::nullopt;
  auto strides = layout.tiling.axis_strides();
  if (!strides) return std::nullopt;
  return TensorGeometry(layout.tiling, std::move(*padded), std::move(*strides));
}

std::optional<AxisRange> TensorGeometry::range(std::size_t axis, std::uint32_t tile) const {
  if (axis >= padded_.rank()) return std::nullopt;
  const std::uint32_t extent = padded_.extents[axis];
  for (std::size_t a = 0; a < tiling_->axes.size(); ++a) {
    const mid::AxisTiling& tiling = tiling_->axes[a];
    const auto index = tiling.axis.resolve(padded_.rank());
    if (!index || *index != axis) continue;
    const std::uint64_t coordinate = (tile / strides_[a]) % tiling.partitions;
    const mid::AxisPartBlocks part =
        mid::axis_part_blocks(extent / tiling.block_size, tiling.partitions, coordinate);
    // Within the padded extent, so within 32 bits.
    return AxisRange{
        static_cast<std::uint32_t>(part.first_block * tiling.block_size),
        static_cast<std::uint32_t>((part.first_block + part.block_count) * tiling.block_size)};
  }
  return AxisRange{0, extent};
}

std::uint64_t TensorGeometry::maximum_extent(std::size_t axis) const {
  std::optional<std::uint64_t> maximum;
  for (std::uint32_t tile = 0; tile < tiling_->tile_count; ++tile) {
    const auto held = range(axis, tile);
    if (held) maximum = std::max(maximum.value_or(0), held->length());
  }
  return maximum.value_or(SATURATED);
}

}  // namespace orvik::codegen::estimate::detail
