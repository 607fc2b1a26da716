#pragma once
// The padded shape and tile strides of one tensor, computed once so that
// per-tile range queries over a whole tile group stay linear in the tile
// count (padding a shape visits every tile of the layout).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvik/codegen/estimate/shard.hpp"

namespace orvik::codegen::estimate::detail {

class TensorGeometry {
 public:
  // Nothing if the layout cannot pad the shape or its strides are invalid.
  [[nodiscard]] static std::optional<TensorGeometry> of(const TensorType& tensor);

  [[nodiscard]] std::optional<AxisRange> range(std::size_t axis, std::uint32_t tile) const;
  // The largest range length over tiles 0 to tile_count - 1, or SATURATED if
  // none has a range.
  [[nodiscard]] std::uint64_t maximum_extent(std::size_t axis) const;
  [[nodiscard]] std::uint16_t tile_count() const noexcept { return tiling_->tile_count; }

 private:
  TensorGeometry(const mid::TensorTiling& tiling, TensorShape padded,
                 std::vector<std::uint32_t> strides)
      : tiling_(&tiling), padded_(std::move(padded)), strides_(std::move(strides)) {}

  const mid::TensorTiling* tiling_;
  TensorShape padded_;
  std::vector<std::uint32_t> strides_;
};

}  // namespace orvik::codegen::estimate::detail
