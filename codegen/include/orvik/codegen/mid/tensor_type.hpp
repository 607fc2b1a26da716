#pragma once
// Planned tensor types: precision, element order, tiling over tiles, memory
// class and the layouts built from them, with padding and per-tile block
// queries. Defined in tensor_type.cpp and, for the layouts and tilings,
// tensor_type_layout.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <vector>

#include "orvik/codegen/graph/shape.hpp"
#include "orvik/codegen/mid/layout_error.hpp"
#include "orvik/codegen/mid/tensor_axis.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

using graph::TensorShape;

// Element precision. The order of the alternatives is also the sort order.
struct Precision {
  // 8-bit float; the scale exponent travels with the precision.
  struct F8F143 {
    std::int8_t scale_exponent;
    ORVIK_FIELDS(F8F143, scale_exponent)
  };
  struct F16 {
    ORVIK_FIELDS(F16)
  };
  struct F32 {
    ORVIK_FIELDS(F32)
  };
  ORVIK_TAGGED(Precision, F8F143, F16, F32)

  // Element size: 1, 2 or 4 bytes.
  [[nodiscard]] std::uint32_t bytes() const noexcept;
};

enum class MemoryClass : std::uint8_t { Ipu21Standard = 0, Ipu21Interleaved = 1 };
std::ostream& operator<<(std::ostream& os, MemoryClass memory_class);

// Element orders the matrix-multiply kernels consume and produce.
enum class AmpOrder : std::uint8_t { Left = 0, Right = 1, RightK64 = 2, Output = 3 };
std::ostream& operator<<(std::ostream& os, AmpOrder order);

struct ElementOrder {
  struct RowMajor {
    ORVIK_FIELDS(RowMajor)
  };
  struct Amp {
    AmpOrder order;
    ORVIK_FIELDS(Amp, order)
  };
  ORVIK_TAGGED(ElementOrder, RowMajor, Amp)

  // True only for Amp(RightK64): such a value must be written in this order
  // directly; it is never produced by rearranging another value.
  [[nodiscard]] bool requires_direct_population() const noexcept;
};

// What to do when an axis extent is not a multiple of its block size.
enum class Padding : std::uint8_t { Reject = 0, Zero = 1 };
std::ostream& operator<<(std::ostream& os, Padding padding);

struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions;
  std::uint32_t block_size;
  Padding padding;
  // Distance in tile index between consecutive parts; absent means the
  // natural stride.
  std::optional<std::uint16_t> tile_stride;

  AxisTiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size, Padding padding)
      : axis(axis), partitions(partitions), block_size(block_size), padding(padding) {}
  [[nodiscard]] AxisTiling with_tile_stride(std::uint16_t stride) const;

  friend bool operator==(const AxisTiling&, const AxisTiling&) = default;
  friend auto operator<=>(const AxisTiling&, const AxisTiling&) = default;
};
std::ostream& operator<<(std::ostream& os, const AxisTiling& tiling);

struct TensorTiling {
  // Tiles 0 to tile_count - 1 of the group hold the tensor.
  std::uint16_t tile_count = 0;
  // How many tiles hold each distinct shard.
  std::uint16_t replicas = 0;
  // At most one per tensor axis; unlisted axes are not split.
  std::vector<AxisTiling> axes;

  // Every one of n tiles holds the whole tensor.
  [[nodiscard]] static TensorTiling replicated(std::uint16_t n);
  // One axis split into n parts of whole elements, one per tile.
  [[nodiscard]] static TensorTiling sharded(TensorAxis axis, std::uint16_t n);

  // The tile stride of every axis tiling, in list order.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

  friend bool operator==(const TensorTiling&, const TensorTiling&) = default;
  friend auto operator<=>(const TensorTiling&, const TensorTiling&) = default;
};
std::ostream& operator<<(std::ostream& os, const TensorTiling& tiling);

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class;

  // The shape after padding, or the first error found: a layout is usable for
  // a shape exactly when this succeeds. Visits every tile without allocating
  // per tile.
  [[nodiscard]] std::expected<TensorShape, LayoutError> padded_shape(
      const TensorShape& shape) const;

  [[nodiscard]] static Layout row_major(TensorTiling tiling);
  [[nodiscard]] static Layout row_sharded(std::uint16_t n);
  [[nodiscard]] static Layout head_sharded(std::uint16_t n);
  [[nodiscard]] static Layout amp_left(std::uint32_t inner, std::uint16_t n);
  [[nodiscard]] static Layout amp_right(std::uint32_t inner, std::uint16_t n);
  [[nodiscard]] static Layout amp_output(std::uint16_t n);
  [[nodiscard]] static Layout amp_left_grid(std::uint32_t inner, std::uint16_t n,
                                            std::uint16_t row_partitions,
                                            std::uint16_t column_partitions);
  [[nodiscard]] static Layout amp_right_grid(std::uint32_t inner, std::uint16_t n,
                                             std::uint16_t row_partitions,
                                             std::uint16_t column_partitions);
  [[nodiscard]] static Layout amp_right_streamed(std::uint32_t inner, std::uint16_t n,
                                                 std::uint16_t row_partitions,
                                                 std::uint16_t column_partitions);
  [[nodiscard]] static Layout amp_right_k64_interleaved_grid(std::uint16_t n,
                                                             std::uint16_t row_partitions,
                                                             std::uint16_t column_partitions);
  [[nodiscard]] static Layout amp_output_grid(std::uint16_t n, std::uint16_t row_partitions,
                                              std::uint16_t column_partitions);
  [[nodiscard]] static Layout amp_output_replicated_grid(std::uint16_t n,
                                                         std::uint16_t row_partitions,
                                                         std::uint16_t column_replicas);

  friend bool operator==(const Layout&, const Layout&) = default;
  friend auto operator<=>(const Layout&, const Layout&) = default;
};
std::ostream& operator<<(std::ostream& os, const Layout& layout);

struct TensorFormat {
  Precision precision;
  Layout layout;
  friend bool operator==(const TensorFormat&, const TensorFormat&) = default;
  friend auto operator<=>(const TensorFormat&, const TensorFormat&) = default;
};
std::ostream& operator<<(std::ostream& os, const TensorFormat& format);

struct TensorType {
  TensorShape shape;
  TensorFormat format;

  TensorType(TensorShape shape, TensorFormat format)
      : shape(std::move(shape)), format(std::move(format)) {}
  TensorType(TensorShape shape, Precision precision, Layout layout)
      : shape(std::move(shape)), format{std::move(precision), std::move(layout)} {}

  friend bool operator==(const TensorType&, const TensorType&) = default;
  friend auto operator<=>(const TensorType&, const TensorType&) = default;
};
std::ostream& operator<<(std::ostream& os, const TensorType& type);

// The blocks of one part of a tiled axis: `blocks` whole blocks dealt out as
// evenly as possible over `partitions` parts.
struct AxisPartBlocks {
  std::uint64_t first_block;
  std::uint64_t block_count;
  friend bool operator==(const AxisPartBlocks&, const AxisPartBlocks&) = default;
};
[[nodiscard]] AxisPartBlocks axis_part_blocks(std::uint64_t blocks, std::uint64_t partitions,
                                              std::uint64_t part) noexcept;

// Plan-validation predicates.
// The padded shape exists and every tiled axis splits into equal, nonempty
// parts.
[[nodiscard]] bool layout_shards_are_even(const TensorType& tensor);
// The padded shape does not exist, or some tiled axis has fewer whole blocks
// than parts.
[[nodiscard]] bool layout_has_empty_shards(const Layout& layout, const TensorShape& shape);

}  // namespace orvik::codegen::mid
