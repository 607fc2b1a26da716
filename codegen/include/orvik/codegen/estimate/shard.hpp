#pragma once
// Per-tile sizes of a planned tensor: physical element counts, the largest
// shard, and the element range of one axis a tile holds. Quantities that
// cannot be estimated (a layout that cannot pad the shape) are SATURATED.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::estimate {

using mid::Layout;
using mid::TensorShape;
using mid::TensorType;

// Half-open range of element indices along one axis.
struct AxisRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  [[nodiscard]] std::uint64_t length() const noexcept { return end - start; }
  friend bool operator==(const AxisRange&, const AxisRange&) = default;
};
std::ostream& operator<<(std::ostream& os, const AxisRange& range);

// Elements of the padded shape (of the shape itself if it cannot be padded)
// times the replica count: a whole-tensor count.
[[nodiscard]] std::uint64_t physical_elements(const TensorShape& shape, const Layout& layout);

// Bytes of the largest shard any tile holds.
[[nodiscard]] std::uint64_t maximum_shard_bytes(const TensorType& tensor);

// The largest extent along `axis` any tile holds; SATURATED if no tile has a
// range.
[[nodiscard]] std::uint64_t maximum_axis_shard_extent(const TensorType& tensor, std::size_t axis);

// The elements of `axis` that `tile` holds; blocks are dealt out as evenly as
// possible, the first parts getting one more. Nothing if the layout cannot
// pad the shape or the axis does not exist.
[[nodiscard]] std::optional<AxisRange> tile_axis_range(const TensorType& tensor, std::size_t axis,
                                                       std::uint16_t tile);

}  // namespace orvik::codegen::estimate
