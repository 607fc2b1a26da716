#pragma once
// LayoutError, the error of layout and tensor type checks.

#include <cstddef>
#include <cstdint>

#include "orvik/codegen/mid/tensor_axis.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::mid {

struct LayoutError {
  // tile_count or replicas is 0.
  struct EmptyTileGroup {
    ORVIK_FIELDS(EmptyTileGroup)
  };
  // An axis tiling has 0 partitions, block size 0, or a tile stride of 0.
  struct EmptyAxisTiling {
    ORVIK_FIELDS(EmptyAxisTiling)
  };
  // The product of replicas and partitions does not fit 32 bits.
  struct TileCountOverflow {
    ORVIK_FIELDS(TileCountOverflow)
  };
  struct AxisOutOfRange {
    TensorAxis axis;
    std::size_t rank;
    ORVIK_FIELDS(AxisOutOfRange, axis, rank)
  };
  struct DuplicateAxis {
    std::size_t axis;
    ORVIK_FIELDS(DuplicateAxis, axis)
  };
  // The extent is not a multiple of the block size and padding is Reject.
  struct IndivisibleAxis {
    std::size_t axis;
    std::uint32_t extent;
    std::uint32_t block_size;
    ORVIK_FIELDS(IndivisibleAxis, axis, extent, block_size)
  };
  // Padding the extent would pass 2^32 - 1.
  struct ExtentOverflow {
    std::size_t axis;
    ORVIK_FIELDS(ExtentOverflow, axis)
  };
  // replicas times the product of partitions differs from tile_count.
  struct TileCountMismatch {
    std::uint16_t declared;
    std::uint32_t implied;
    ORVIK_FIELDS(TileCountMismatch, declared, implied)
  };
  // The tile-to-shard mapping is not a regular covering.
  struct InvalidTileMapping {
    ORVIK_FIELDS(InvalidTileMapping)
  };

  ORVIK_TAGGED(LayoutError, EmptyTileGroup, EmptyAxisTiling, TileCountOverflow, AxisOutOfRange,
               DuplicateAxis, IndivisibleAxis, ExtentOverflow, TileCountMismatch,
               InvalidTileMapping)
};

}  // namespace orvik::codegen::mid
