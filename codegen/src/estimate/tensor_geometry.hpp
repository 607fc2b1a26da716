#pragma once
// The padded shape and tile strides of a tensor, computed once so that the
// estimates of one operation pad each operand once; the widest part of an
// axis follows from its split without visiting the tiles.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvik/codegen/estimate/memory.hpp"
#include "orvik/codegen/estimate/shard.hpp"
#include "orvik/codegen/mid/operator.hpp"

namespace orvik::codegen::estimate::detail {

class TensorGeometry {
 public:
  // Nothing if the layout cannot pad the shape or its strides are invalid.
  [[nodiscard]] static std::optional<TensorGeometry> of(const TensorType& tensor);

  [[nodiscard]] std::optional<AxisRange> range(std::size_t axis, std::uint32_t tile) const;
  // The largest range length over tiles 0 to tile_count - 1, or SATURATED if
  // none has a range.
  [[nodiscard]] std::uint64_t maximum_extent(std::size_t axis) const;
  [[nodiscard]] const TensorShape& padded() const noexcept { return padded_; }
  // Elements of the largest shard, saturating.
  [[nodiscard]] std::uint64_t maximum_shard_elements() const;

 private:
  // How one padded axis is split: by the first axis tiling naming it, if any.
  struct AxisSplit {
    std::uint32_t stride = 0;
    std::uint32_t partitions = 0;
    std::uint32_t block_size = 0;
  };

  TensorGeometry(std::uint16_t tile_count, TensorShape padded, std::vector<AxisSplit> splits)
      : tile_count_(tile_count), padded_(std::move(padded)), splits_(std::move(splits)) {}

  std::uint16_t tile_count_;
  TensorShape padded_;
  // One per padded axis; partitions 0 for an axis that is not split.
  std::vector<AxisSplit> splits_;

  friend class AxisRangeWalk;
};

// The ranges of one axis on tiles 0, 1, 2, ... in turn, as `range` gives
// them: the part advances by a countdown over its tile stride, so a walk over
// a tile group divides only when the part changes.
class AxisRangeWalk {
 public:
  AxisRangeWalk(const TensorGeometry& geometry, std::size_t axis);
  // The range on the current tile; then moves to the next tile.
  [[nodiscard]] std::optional<AxisRange> next();

 private:
  void enter_part();

  std::optional<AxisRange> current_;
  std::uint32_t extent_ = 0;
  std::uint32_t stride_ = 0, partitions_ = 0, block_size_ = 0;
  std::uint32_t part_ = 0, until_next_ = 0;
};

using MaybeGeometry = std::optional<TensorGeometry>;

// Bytes of the largest shard of `tensor` given its geometry; SATURATED
// without one.
[[nodiscard]] std::uint64_t shard_bytes(const MaybeGeometry& geometry, const TensorType& tensor);

// The operands and result of one operation with their geometries.
struct OperandGeometries {
  std::span<const TensorType> inputs;
  const TensorType& output;
  std::vector<MaybeGeometry> input_geometries;
  MaybeGeometry output_geometry;

  OperandGeometries(std::span<const TensorType> inputs, const TensorType& output);
};

[[nodiscard]] std::uint64_t gemm_remote_bytes(const OperandGeometries& operands);

// `output_geometry`, when given, is the output's precomputed geometry.
[[nodiscard]] bool gemm_requires_staging(const mid::OperatorDispatch& dispatch,
                                         const TensorType& right, const TensorType& output,
                                         const MaybeGeometry* output_geometry);

[[nodiscard]] MemoryEstimate operator_memory(const mid::OperatorDispatch& dispatch,
                                             const OperandGeometries& operands);

}  // namespace orvik::codegen::estimate::detail
