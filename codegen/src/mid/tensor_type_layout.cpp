/*
 * Builds tile layouts for tensors and checks that a layout fits a shape. A TensorTiling spreads
 * tile_count tiles over replicas times the product of each axis tiling's partitions. padded_shape
 * checks that product, then rounds each tiled extent up to its block size or refuses it. It then
 * checks that the tile indices, stepped by the per-axis strides from axis_strides, reach every
 * combination of parts equally often; it tries a mixed-radix shortcut first and walks every tile
 * otherwise. The named Layout constructors build the common sharded and Amp layouts through make
 * and fe, and the free functions split blocks among parts and test shards for evenness or
 * emptiness.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::mid {
namespace {

// An axis counted from the end: fe(1) is the last axis and fe(2) the one before it.
TensorAxis fe(std::uint16_t n) { return TensorAxis::FromEnd{n}; }

// n becomes the tile count and joins the replica count and axis tilings in one TensorTiling; order
// and memory class pass through unchanged.
Layout make(ElementOrder order, std::uint16_t n, std::uint16_t replicas,
            std::vector<AxisTiling> axes, MemoryClass memory_class) {
  return Layout{order, TensorTiling{n, replicas, std::move(axes)}, memory_class};
}

ElementOrder amp(AmpOrder order) { return ElementOrder::Amp{order}; }

// Whether the tile index decomposes in mixed radix with each split axis's
// part as one digit: sorted by stride, every split axis starts at or above
// the digits below it (its stride a multiple of their span), and the tile
// count is a multiple of the span of all of them. The index then runs once
// over every combination of parts and of the remaining digits, so every
// coordinate vector is reached tile_count / product(partitions) = replicas
// times. Every layout the constructors build has this form, which spares the
// walk over all tiles; any other tiling is walked.
bool covers_in_mixed_radix(const TensorTiling& tiling, const std::vector<std::uint32_t>& strides) {
  // Holds (stride, partitions) for each split axis. More than eight split axes give false, which
  // sends the caller to the full walk instead of failing.
  std::array<std::pair<std::uint64_t, std::uint64_t>, 8> split{};
  std::size_t count = 0;
  for (std::size_t a = 0; a < tiling.axes.size(); ++a) {
    // An axis with a single partition adds no digit, so it takes no part in the check.
    if (tiling.axes[a].partitions == 1) continue;
    if (count == split.size()) return false;
    split[count++] = {strides[a], tiling.axes[a].partitions};
  }
  // Insertion sort by stride: a handful of axes at most.
  for (std::size_t i = 1; i < count; ++i)
    for (std::size_t j = i; j > 0 && split[j] < split[j - 1]; --j)
      std::swap(split[j], split[j - 1]);
  // span is the product of the digits placed so far. Example: replicas 1 and partitions 4 then 2,
  // with default strides 1 and 4. span goes 1, then 4, then 8, and a tile_count of 8 passes.
  std::uint64_t span = 1;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [stride, partitions] = split[i];
    // A stride below span would overlap a lower digit, as when two split axes both have stride 1.
    if (stride < span || stride % span != 0) return false;
    span = stride * partitions;
  }
  return tiling.tile_count % span == 0;
}

}  // namespace

// Returns a copy with an explicit stride. An axis without one gets the running product in
// axis_strides.
AxisTiling AxisTiling::with_tile_stride(std::uint16_t stride) const {
  AxisTiling copy = *this;
  copy.tile_stride = stride;
  return copy;
}

// Every tile holds the whole tensor: n tiles, n replicas and no axis tiling.
TensorTiling TensorTiling::replicated(std::uint16_t n) { return TensorTiling{n, n, {}}; }

// Gives each of the n tiles one part of the axis, with block size 1 and a single replica.
TensorTiling TensorTiling::sharded(TensorAxis axis, std::uint16_t n) {
  return TensorTiling{n, 1, {AxisTiling(axis, n, 1, Padding::Reject)}};
}

// By default, an axis's stride is replicas times the partitions of the axes before it. Example:
// replicas 2 with partitions 3 then 4 gives strides 2 and 6.
std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  std::uint32_t running = replicas;
  for (const AxisTiling& axis : axes) {
    const std::uint32_t stride = axis.tile_stride ? *axis.tile_stride : running;
    // The running product advances even past an axis with an explicit stride, so later default
    // strides ignore the override.
    const auto next = checked_mul_u32(running, axis.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    running = *next;
    // A zero stride, whether explicit or from zero replicas or partitions, is reported as an empty
    // axis tiling.
    if (stride == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
    strides.push_back(stride);
  }
  return strides;
}

std::expected<TensorShape, LayoutError> Layout::padded_shape(const TensorShape& shape) const {
  // Zero tiles or zero replicas can hold nothing, so both are refused before any axis is looked
  // at.
  if (tiling.tile_count == 0 || tiling.replicas == 0)
    return std::unexpected(LayoutError::EmptyTileGroup{});

  TensorShape padded = shape;
  // implied gathers replicas times each axis's partitions and is compared with tile_count after
  // the loop.
  std::uint32_t implied = tiling.replicas;
  // Axis indices already tiled; layouts tile only a handful of axes, so a
  // linear scan beats a set.
  std::vector<std::size_t> used;
  used.reserve(tiling.axes.size());
  for (const AxisTiling& axis : tiling.axes) {
    if (axis.partitions == 0 || axis.block_size == 0)
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    const auto next = checked_mul_u32(implied, axis.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    implied = *next;
    auto index = axis.axis.resolve(shape.rank());
    if (!index) return std::unexpected(std::move(index).error());
    // Two tilings of one axis are refused even when one is written FromStart and the other
    // FromEnd, because both resolve to the same index.
    if (std::find(used.begin(), used.end(), *index) != used.end())
      return std::unexpected(LayoutError::DuplicateAxis{*index});
    used.push_back(*index);

    const std::uint32_t extent = padded.extents[*index];
    // Example: extent 100 with block 64 leaves remainder 36. Zero padding grows the extent by 28
    // to 128, while Reject fails with IndivisibleAxis.
    const std::uint32_t remainder = extent % axis.block_size;
    if (remainder == 0) continue;
    if (axis.padding == Padding::Reject)
      return std::unexpected(LayoutError::IndivisibleAxis{*index, extent, axis.block_size});
    const auto grown = checked_add_u32(extent, axis.block_size - remainder);
    if (!grown) return std::unexpected(LayoutError::ExtentOverflow{*index});
    padded.extents[*index] = *grown;
  }
  if (implied != tiling.tile_count)
    return std::unexpected(LayoutError::TileCountMismatch{tiling.tile_count, implied});

  auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(std::move(strides).error());
  // The tiles are walked one by one only when the shortcut cannot prove the covering regular.
  if (covers_in_mixed_radix(tiling, *strides)) return padded;

  // Every coordinate vector (one part per axis tiling) is numbered in mixed
  // radix; since tile_count = replicas x product(partitions), the covering is
  // regular exactly when every vector is reached by `replicas` tiles. Parts
  // are tracked with countdowns instead of a division per tile and axis.
  struct AxisWalk {
    // radix is the axis's place value in the vector number; until_next counts the tiles left
    // before part advances.
    std::uint32_t stride, partitions, radix, until_next, part;
  };
  std::vector<AxisWalk> walks;
  walks.reserve(tiling.axes.size());
  // The first axis is the lowest digit of the vector number.
  std::uint32_t radix = 1;
  for (std::size_t a = 0; a < tiling.axes.size(); ++a) {
    const std::uint32_t partitions = tiling.axes[a].partitions;
    // until_next starts at the stride, so part 0 covers the first stride tiles; after that, part
    // steps forward and wraps at partitions.
    walks.push_back({(*strides)[a], partitions, radix, (*strides)[a], 0});
    radix *= partitions;
  }
  // This equals the product of the partitions, which is also one more than the largest vector
  // number.
  const std::uint32_t vectors = implied / tiling.replicas;
  std::vector<std::uint16_t> sharing(vectors, 0);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::uint32_t number = 0;
    for (AxisWalk& walk : walks) {
      number += walk.radix * walk.part;
      if (--walk.until_next == 0) {
        walk.until_next = walk.stride;
        if (++walk.part == walk.partitions) walk.part = 0;
      }
    }
    // A vector reached more than replicas times means some other vector is missed, so the mapping
    // is refused at once.
    if (++sharing[number] > tiling.replicas)
      return std::unexpected(LayoutError::InvalidTileMapping{});
  }
  // No vector exceeded `replicas` and the counts sum to replicas x vectors,
  // so every vector was reached exactly `replicas` times.
  return padded;
}

// Row-major in standard memory, keeping the given tiling as it is.
Layout Layout::row_major(TensorTiling tiling) {
  return Layout{ElementOrder::RowMajor{}, std::move(tiling), MemoryClass::Ipu21Standard};
}

// Splits the second-to-last axis into n parts, one per tile.
Layout Layout::row_sharded(std::uint16_t n) {
  return make(ElementOrder::RowMajor{}, n, 1, {AxisTiling(fe(2), n, 1, Padding::Reject)},
              MemoryClass::Ipu21Standard);
}

// Like row_sharded, but splits the third axis from the end.
Layout Layout::head_sharded(std::uint16_t n) {
  return make(ElementOrder::RowMajor{}, n, 1, {AxisTiling(fe(3), n, 1, Padding::Reject)},
              MemoryClass::Ipu21Standard);
}

// The second-to-last axis is split over n tiles. The last axis stays whole on each tile but is
// zero-padded to a multiple of inner.
Layout Layout::amp_left(std::uint32_t inner, std::uint16_t n) {
  return make(
      amp(AmpOrder::Left), n, 1,
      {AxisTiling(fe(2), n, 1, Padding::Reject), AxisTiling(fe(1), 1, inner, Padding::Zero)},
      MemoryClass::Ipu21Standard);
}

// The last axis is split into n parts of 64-element blocks, and the second-to-last axis is
// zero-padded to a multiple of inner without being split.
Layout Layout::amp_right(std::uint32_t inner, std::uint16_t n) {
  return make(amp(AmpOrder::Right), n, 1,
              {AxisTiling(fe(2), 1, inner, Padding::Zero), AxisTiling(fe(1), n, 64, Padding::Zero)},
              MemoryClass::Ipu21Standard);
}

// Rows are split over n tiles, the last axis is padded to 64, and the tensor is placed in
// interleaved memory.
Layout Layout::amp_output(std::uint16_t n) {
  return make(amp(AmpOrder::Output), n, 1,
              {AxisTiling(fe(2), n, 1, Padding::Reject), AxisTiling(fe(1), 1, 64, Padding::Zero)},
              MemoryClass::Ipu21Interleaved);
}

// A single column of n rows builds exactly the amp_left tiling. Otherwise each row part is held by
// column_partitions replica tiles.
Layout Layout::amp_left_grid(std::uint32_t inner, std::uint16_t n, std::uint16_t row_partitions,
                             std::uint16_t column_partitions) {
  if (column_partitions == 1 && n == row_partitions) return amp_left(inner, n);
  return make(amp(AmpOrder::Left), n, column_partitions,
              {AxisTiling(fe(2), row_partitions, 1, Padding::Reject),
               AxisTiling(fe(1), 1, inner, Padding::Zero)},
              MemoryClass::Ipu21Standard);
}

// Rows become replicas, and tile_stride 1 moves the column part on every tile. Example: 2 rows, 3
// columns and n 6 give tiles 0 to 5 the column parts 0, 1, 2, 0, 1, 2.
Layout Layout::amp_right_grid(std::uint32_t inner, std::uint16_t n, std::uint16_t row_partitions,
                              std::uint16_t column_partitions) {
  if (row_partitions == 1 && n == column_partitions) return amp_right(inner, n);
  return make(amp(AmpOrder::Right), n, row_partitions,
              {AxisTiling(fe(2), 1, inner, Padding::Zero),
               AxisTiling(fe(1), column_partitions, 64, Padding::Zero).with_tile_stride(1)},
              MemoryClass::Ipu21Standard);
}

// Columns are listed first, so the column part is the low digit and the row part the high one.
// With 2 column parts and 3 row parts, tile 4 gets column part 0 and row part 2.
Layout Layout::amp_right_streamed(std::uint32_t inner, std::uint16_t n,
                                  std::uint16_t row_partitions, std::uint16_t column_partitions) {
  return make(amp(AmpOrder::Right), n, 1,
              {AxisTiling(fe(1), column_partitions, 64, Padding::Zero),
               AxisTiling(fe(2), row_partitions, inner, Padding::Zero)},
              MemoryClass::Ipu21Standard);
}

// Both trailing axes are padded to 64. As in amp_right_grid, rows are replicas and column parts
// advance on every tile. This constructor has no plain fallback.
Layout Layout::amp_right_k64_interleaved_grid(std::uint16_t n, std::uint16_t row_partitions,
                                              std::uint16_t column_partitions) {
  return make(amp(AmpOrder::RightK64), n, row_partitions,
              {AxisTiling(fe(2), 1, 64, Padding::Zero),
               AxisTiling(fe(1), column_partitions, 64, Padding::Zero).with_tile_stride(1)},
              MemoryClass::Ipu21Interleaved);
}

// The column part is the low digit and the row part the high one, as in amp_right_streamed; one
// column of n rows falls back to amp_output.
Layout Layout::amp_output_grid(std::uint16_t n, std::uint16_t row_partitions,
                               std::uint16_t column_partitions) {
  if (column_partitions == 1 && n == row_partitions) return amp_output(n);
  return make(amp(AmpOrder::Output), n, 1,
              {AxisTiling(fe(1), column_partitions, 64, Padding::Zero),
               AxisTiling(fe(2), row_partitions, 1, Padding::Reject)},
              MemoryClass::Ipu21Interleaved);
}

// Each row part is copied onto column_replicas tiles, and the last axis stays whole, padded to 64.
Layout Layout::amp_output_replicated_grid(std::uint16_t n, std::uint16_t row_partitions,
                                          std::uint16_t column_replicas) {
  if (column_replicas == 1 && n == row_partitions) return amp_output(n);
  return make(amp(AmpOrder::Output), n, column_replicas,
              {AxisTiling(fe(2), row_partitions, 1, Padding::Reject),
               AxisTiling(fe(1), 1, 64, Padding::Zero)},
              MemoryClass::Ipu21Interleaved);
}

// Splits blocks as evenly as possible, the first r parts taking one extra. 10 blocks over 4 parts
// give q 2 and r 2, so part 1 starts at block 3 with 3 blocks and part 3 starts at 8 with 2. Zero
// partitions give an empty range.
AxisPartBlocks axis_part_blocks(std::uint64_t blocks, std::uint64_t partitions,
                                std::uint64_t part) noexcept {
  if (partitions == 0) return {0, 0};
  const std::uint64_t q = blocks / partitions;
  const std::uint64_t r = blocks % partitions;
  return {q * part + std::min(part, r), q + (part < r ? 1 : 0)};
}

// True only if the padded shape is valid and every tiled axis has a block count that is at least,
// and divisible by, its partitions. Example: 128 in blocks of 64 over 2 parts is even.
bool layout_shards_are_even(const TensorType& tensor) {
  const Layout& layout = tensor.format.layout;
  auto padded = layout.padded_shape(tensor.shape);
  if (!padded) return false;
  for (const AxisTiling& axis : layout.tiling.axes) {
    auto index = axis.axis.resolve(padded->rank());
    if (!index) return false;
    const std::uint64_t blocks = padded->extents[*index] / axis.block_size;
    if (blocks < axis.partitions || blocks % axis.partitions != 0) return false;
  }
  return true;
}

// A layout that fails padded_shape counts as having empty shards. Otherwise, fewer blocks than
// partitions leave some part with none, e.g. 2 blocks over 4 parts.
bool layout_has_empty_shards(const Layout& layout, const TensorShape& shape) {
  auto padded = layout.padded_shape(shape);
  if (!padded) return true;
  for (const AxisTiling& axis : layout.tiling.axes) {
    auto index = axis.axis.resolve(padded->rank());
    if (!index) return true;
    if (padded->extents[*index] / axis.block_size < axis.partitions) return true;
  }
  return false;
}

}  // namespace orvik::codegen::mid
