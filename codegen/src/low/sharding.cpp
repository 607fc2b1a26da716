/*
 * Computes each tile's extents for a tiled tensor and derives narrowed, broadcast and intersected
 * views of shards. shard_extents splits each axis the tiling names into block-aligned parts of the
 * padded shape. For each tile it records the start, a logical end clipped to the real shape, and
 * the physical end. The view functions rework these extents without touching storage, and they
 * return an error or nothing when the requested ranges fall outside a shard.
 */
#include "orvik/codegen/low/sharding.hpp"

#include <algorithm>
#include <limits>

#include "orvik/support/expected.hpp"

namespace orvik::codegen::low {

namespace {

// How one axis is split: by the first axis tiling naming it.
struct AxisSplit {
  bool tiled = false;
  std::uint64_t stride = 1;
  std::uint64_t partitions = 1;
  std::uint64_t block_size = 1;
};

}  // namespace

std::expected<std::vector<ExtentList>, LowLoweringError> shard_extents(
    const TensorType& tensor_type) {
  const TensorShape& shape = tensor_type.shape;
  const mid::TensorTiling& tiling = tensor_type.format.layout.tiling;
  ORVIK_TRY(padded, tensor_type.format.layout.padded_shape(shape));
  ORVIK_TRY(strides, tiling.axis_strides());
  const std::size_t rank = shape.rank();
  std::vector<AxisSplit> splits(rank);
  for (std::size_t k = 0; k < tiling.axes.size(); ++k) {
    const mid::AxisTiling& axis = tiling.axes[k];
    ORVIK_TRY(index, axis.axis.resolve(rank));
    // Only the first tiling entry for an axis counts; later entries naming the same axis are
    // ignored.
    if (splits[index].tiled) continue;
    splits[index] = {true, strides[k], axis.partitions, axis.block_size};
  }
  // Axis positions are stored as 16-bit numbers, so at most 65536 axes are allowed.
  if (rank > std::numeric_limits<std::uint16_t>::max() + std::size_t{1})
    return std::unexpected(LowLoweringError::IdOverflow{});

  std::vector<ExtentList> tiles(tiling.tile_count);
  for (std::uint32_t t = 0; t < tiling.tile_count; ++t) {
    ExtentList& extents = tiles[t];
    extents.reserve(rank);
    for (std::size_t a = 0; a < rank; ++a) {
      const std::uint64_t padded_extent = padded.extents[a];
      std::uint64_t start = 0;
      std::uint64_t end = padded_extent;
      if (const AxisSplit& split = splits[a]; split.tiled) {
        // With stride 2 and 3 partitions, tiles 0-1 get part 0, tiles 2-3 part 1, tiles 4-5 part
        // 2, and tiles 6-7 part 0 again.
        const std::uint64_t part = (t / split.stride) % split.partitions;
        const mid::AxisPartBlocks blocks =
            mid::axis_part_blocks(padded_extent / split.block_size, split.partitions, part);
        start = blocks.first_block * split.block_size;
        end = start + blocks.block_count * split.block_size;
      }
      // The logical end clips the physical end to the real shape but never falls below start, so a
      // part lying wholly in padding has an empty logical range. For example, start 8 and end 12
      // over a real extent of 6 give a logical end of 8.
      const std::uint64_t logical = std::max(std::min<std::uint64_t>(end, shape.extents[a]), start);
      extents.push_back({static_cast<std::uint16_t>(a), static_cast<std::uint32_t>(start),
                         static_cast<std::uint32_t>(logical), static_cast<std::uint32_t>(end)});
    }
  }
  return tiles;
}

// A shard stores nothing when any of its axes has an empty physical range.
bool stores_nothing(const LowShard& shard) {
  return std::any_of(shard.extents.begin(), shard.extents.end(),
                     [](const ShardExtent& e) { return e.start == e.physical_end; });
}

std::expected<ShardView, LowLoweringError> narrow_view(const LowShard& shard,
                                                       std::span<const ViewRange> ranges) {
  ShardView view{shard.id, shard.extents};
  for (const ViewRange& range : ranges) {
    if (range.axis >= view.extents.size())
      return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    ShardExtent& extent = view.extents[range.axis];
    // The requested range must be non-empty and lie within the shard's physical range, starting no
    // earlier than the shard's start.
    if (!(extent.start <= range.start && range.start < range.end &&
          range.end <= extent.physical_end))
      return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    extent.start = range.start;
    extent.physical_end = range.end;
    // The logical end is clipped to the new range in the same way as in shard_extents.
    extent.logical_end = std::max(std::min(range.end, extent.logical_end), range.start);
  }
  return view;
}

std::optional<ShardView> broadcast_view_for_extents(const LowShard& source,
                                                    [[maybe_unused]] const LowShard& output,
                                                    std::span<const ShardExtent> output_extents) {
  const std::size_t source_rank = source.extents.size();
  // Source axes line up with the trailing output axes; e.g. a rank 2 source under a rank 4 output
  // uses output axes 2 and 3.
  if (output_extents.size() < source_rank) return std::nullopt;
  const std::size_t offset = output_extents.size() - source_rank;
  const TensorShape& shape = source.tensor_type.shape;
  ShardView view{source.id, {}};
  view.extents.reserve(source_rank);
  for (std::size_t i = 0; i < source_rank; ++i) {
    const ShardExtent& e = source.extents[i];
    // A size-one source axis is broadcast: the shard must hold its single element, and the view
    // reads element 0 for every output position.
    if (i < shape.rank() && shape.extents[i] == 1) {
      if (e.start != 0 || e.logical_end == 0) return std::nullopt;
      view.extents.push_back({e.axis, 0, 1, 1});
      continue;
    }
    const ShardExtent& t = output_extents[offset + i];
    // Every other axis must cover the output's logical range, which the view then uses as both its
    // logical and physical range.
    if (!(e.start <= t.start && t.logical_end <= e.logical_end)) return std::nullopt;
    view.extents.push_back({e.axis, t.start, t.logical_end, t.logical_end});
  }
  return view;
}

std::optional<ShardView> broadcast_view(const LowShard& source, const LowShard& output) {
  return broadcast_view_for_extents(source, output, output.extents);
}

std::optional<ExtentList> intersect_extents(std::span<const ShardExtent> left,
                                            std::span<const ShardExtent> right) {
  if (left.size() != right.size()) return std::nullopt;
  ExtentList extents;
  extents.reserve(left.size());
  for (std::size_t a = 0; a < left.size(); ++a) {
    const std::uint32_t start = std::max(left[a].start, right[a].start);
    const std::uint32_t end = std::min(left[a].logical_end, right[a].logical_end);
    // Any axis without a common logical range makes the whole intersection empty, and each
    // resulting physical end equals its logical end.
    if (start >= end) return std::nullopt;
    extents.push_back({left[a].axis, start, end, end});
  }
  return extents;
}

}  // namespace orvik::codegen::low
