/*
 * Public shard queries over one tensor, each building a fresh TensorGeometry; when none can be
 * built they answer SATURATED or nothing instead of failing.
 */
#include "orvik/codegen/estimate/shard.hpp"

#include <ostream>

#include "estimate/tensor_geometry.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {

std::ostream& operator<<(std::ostream& os, const AxisRange& range) {
  return os << range.start << ".." << range.end;
}

std::uint64_t physical_elements(const TensorShape& shape, const Layout& layout) {
  const auto padded = layout.padded_shape(shape);
  // A shape the layout cannot pad falls back to its logical element count, and every replica is
  // counted.
  const std::uint64_t elements = padded ? padded->elements() : shape.elements();
  return sat_mul(elements, layout.tiling.replicas);
}

std::uint64_t maximum_shard_bytes(const TensorType& tensor) {
  return detail::shard_bytes(detail::TensorGeometry::of(tensor), tensor);
}

std::uint64_t maximum_axis_shard_extent(const TensorType& tensor, std::size_t axis) {
  const auto geometry = detail::TensorGeometry::of(tensor);
  if (!geometry) return SATURATED;
  // A tile count of zero also yields SATURATED here.
  return geometry->maximum_extent(axis);
}

std::optional<AxisRange> tile_axis_range(const TensorType& tensor, std::size_t axis,
                                         std::uint16_t tile) {
  const auto geometry = detail::TensorGeometry::of(tensor);
  if (!geometry) return std::nullopt;
  return geometry->range(axis, tile);
}

}  // namespace orvik::codegen::estimate
