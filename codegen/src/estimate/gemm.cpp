/*
 * Estimates GEMM data movement and whether a blocked GEMM must stage its weights, from tensor
 * layouts and per-tile axis ranges. gemm_remote_bytes steps through output, left and right tiles
 * together. For each tile it charges the full left row band or right column band that tile does
 * not already hold, and keeps the worst tile. gemm_exchange_bytes_per_cycle picks the rate those
 * bytes are divided by. The public functions wrap detail versions that reuse geometries the caller
 * has already computed.
 */
#include "orvik/codegen/estimate/gemm.hpp"

#include <algorithm>

#include "estimate/tensor_geometry.hpp"
#include "orvik/codegen/cost/throughput.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {
namespace {

using mid::TensorAxis;

// True when the second-to-last axis, the inner axis of a right operand, is cut into more than one
// partition.
bool splits_inner_axis(const Layout& layout) {
  return std::any_of(layout.tiling.axes.begin(), layout.tiling.axes.end(), [](const auto& axis) {
    return axis.axis == TensorAxis(TensorAxis::FromEnd{2}) && axis.partitions > 1;
  });
}

// [0, 64) covers [16, 32), but [0, 16) does not cover [8, 24).
bool covers(const AxisRange& outer, const AxisRange& inner) {
  return outer.start <= inner.start && outer.end >= inner.end;
}

}  // namespace

namespace detail {

std::uint64_t gemm_remote_bytes(const OperandGeometries& operands) {
  if (operands.inputs.size() != 2) return SATURATED;
  const TensorType& left = operands.inputs[0];
  const TensorType& right = operands.inputs[1];
  const TensorType& output = operands.output;
  if (left.shape.rank() < 2 || right.shape.rank() < 2 || output.shape.rank() < 2) return SATURATED;
  const std::uint16_t tiles = output.format.layout.tiling.tile_count;
  // An output spread over no tiles moves nothing.
  if (tiles == 0) return 0;
  const MaybeGeometry& output_geometry = operands.output_geometry;
  const MaybeGeometry& left_geometry = operands.input_geometries[0];
  const MaybeGeometry& right_geometry = operands.input_geometries[1];
  // Without a geometry no tile has a range.
  if (!output_geometry || !left_geometry || !right_geometry) return SATURATED;

  const std::size_t output_rows = output.shape.rank() - 2;
  const std::size_t output_columns = output.shape.rank() - 1;
  const std::size_t left_rows = left.shape.rank() - 2;
  const std::size_t right_columns = right.shape.rank() - 1;
  const std::size_t right_inner = right.shape.rank() - 2;
  const std::uint64_t k = left.shape.extents.back();
  const std::uint64_t left_bytes = left.format.precision.bytes();
  const std::uint64_t right_bytes = right.format.precision.bytes();

  AxisRangeWalk output_row_walk(*output_geometry, output_rows);
  AxisRangeWalk output_column_walk(*output_geometry, output_columns);
  AxisRangeWalk left_row_walk(*left_geometry, left_rows);
  AxisRangeWalk right_column_walk(*right_geometry, right_columns);
  AxisRangeWalk right_inner_walk(*right_geometry, right_inner);
  std::uint64_t maximum = 0;
  // Each walk yields one range per tile in the same order, so the i-th ranges of the three tensors
  // pair up. A walk that runs out saturates the estimate.
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    const auto rows = output_row_walk.next();
    const auto columns = output_column_walk.next();
    const auto held_rows = left_row_walk.next();
    const auto held_columns = right_column_walk.next();
    const auto held_inner = right_inner_walk.next();
    if (!rows || !columns || !held_rows || !held_columns || !held_inner) return SATURATED;

    // With output rows [0, 32), k = 256 and 2-byte left elements, a tile holding only [0, 16)
    // fetches 32 * 256 * 2 = 16384 bytes.
    const std::uint64_t left_remote =
        covers(*held_rows, *rows) ? 0 : sat_mul(sat_mul(rows->length(), k), left_bytes);
    // The right operand is local only when the tile holds its output columns and every k row,
    // starting at row 0.
    const bool right_local =
        covers(*held_columns, *columns) && held_inner->start == 0 && held_inner->end >= k;
    const std::uint64_t right_remote =
        right_local ? 0 : sat_mul(sat_mul(columns->length(), k), right_bytes);
    maximum = std::max(maximum, sat_add(left_remote, right_remote));
  }
  return maximum;
}

// Staging is never needed for interleaved weights or a non-blocked dispatch. It is assumed for
// shapes below rank 2 and for a split inner axis. It is not needed when k fits in one inner block.
// Otherwise it is needed when a tile's widest column range exceeds 16: k = 512 with inner_block
// 128 and 32 columns per tile needs staging.
bool gemm_requires_staging(const mid::OperatorDispatch& dispatch, const TensorType& right,
                           const TensorType& output, const MaybeGeometry* output_geometry) {
  if (right.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved) return false;
  const auto* blocked = dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr) return false;
  if (right.shape.rank() < 2 || output.shape.rank() < 2) return true;
  if (splits_inner_axis(right.format.layout)) return true;
  const std::uint64_t k = right.shape.extents[right.shape.rank() - 2];
  if (k <= blocked->inner_block) return false;
  const std::size_t last = output.shape.rank() - 1;
  MaybeGeometry computed;
  // The output geometry is built here only when the caller passed none, and the pointer is
  // redirected to this local copy.
  if (output_geometry == nullptr) {
    computed = TensorGeometry::of(output);
    output_geometry = &computed;
  }
  const std::uint64_t columns =
      *output_geometry ? (*output_geometry)->maximum_extent(last) : SATURATED;
  return columns > 16;
}

}  // namespace detail

std::uint64_t gemm_remote_bytes_per_tile(std::span<const TensorType> inputs,
                                         const TensorType& output) {
  if (inputs.size() != 2) return SATURATED;
  return detail::gemm_remote_bytes(detail::OperandGeometries(inputs, output));
}

std::uint64_t gemm_exchange_bytes_per_cycle(std::span<const TensorType> inputs) {
  const std::uint64_t base = cost::IPU21_THROUGHPUT.exchange_bytes_per_cycle;
  if (inputs.size() < 2) return base;
  const Layout& right = inputs[1].format.layout;
  std::uint64_t column_partitions = 1;
  for (const mid::AxisTiling& axis : right.tiling.axes) {
    if (axis.axis == TensorAxis(TensorAxis::FromEnd{1})) {
      column_partitions = axis.partitions;
      break;
    }
  }
  // The exchange rate doubles when the weights split their inner axis across tiles but not their
  // columns.
  return splits_inner_axis(right) && column_partitions == 1 ? 2 * base : base;
}

bool gemm_requires_staging(const mid::OperatorDispatch& dispatch, const TensorType& right,
                           const TensorType& output) {
  return detail::gemm_requires_staging(dispatch, right, output, nullptr);
}

}  // namespace orvik::codegen::estimate
