#pragma once
// How a planned value's tiling becomes one block per tile, and the small
// algebra of views the operation lowerings use: narrowing a shard, the part
// of a broadcast input an output shard reads, and intersecting two shards.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/shard.hpp"

namespace orvik::codegen::low {

// Per tile index 0 to the tiling's tile count - 1, the extents of that tile's
// shard. Every shard covers whole blocks of the padded extent; a partition
// that receives no block is empty.
[[nodiscard]] std::expected<std::vector<ExtentList>, LowLoweringError> shard_extents(
    const TensorType& tensor_type);

// Whether a shard stores nothing: some axis is an empty partition.
[[nodiscard]] bool stores_nothing(const LowShard& shard);

// A request to narrow one axis (a position in the shard's extents) to
// [start, end).
struct ViewRange {
  std::size_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  ORVIK_FIELDS(ViewRange, axis, start, end)
};

// The shard's full view with the named axes narrowed; InvalidOperatorPlan
// when an axis is missing or a range is empty or leaves the shard.
[[nodiscard]] std::expected<ShardView, LowLoweringError> narrow_view(
    const LowShard& shard, std::span<const ViewRange> ranges);

// The part of `source` that an operation writing `output_extents` of
// `output` reads under trailing-axis broadcasting; nothing when `source`
// does not hold all of it.
[[nodiscard]] std::optional<ShardView> broadcast_view_for_extents(
    const LowShard& source, const LowShard& output, std::span<const ShardExtent> output_extents);
[[nodiscard]] std::optional<ShardView> broadcast_view(const LowShard& source,
                                                      const LowShard& output);

// The real elements two extent lists share; nothing when they share none
// (padding never intersects).
[[nodiscard]] std::optional<ExtentList> intersect_extents(std::span<const ShardExtent> left,
                                                          std::span<const ShardExtent> right);

}  // namespace orvik::codegen::low
