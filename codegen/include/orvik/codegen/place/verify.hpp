#pragma once
// An independent check of a placement against the rules every placement
// must keep, naming the first broken rule with its shards and addresses.

#include <cstdint>
#include <expected>

#include "orvik/codegen/place/placement.hpp"

namespace orvik::codegen::place {

struct PlacementViolation {
  // The program's own constraints cannot hold.
  struct Invalid {
    PlacementError error;
    ORVIK_FIELDS(Invalid, error)
  };
  struct Unplaced {
    LowShardId shard;
    ORVIK_FIELDS(Unplaced, shard)
  };
  // Standard storage must lie in [IPU21_DATA_BASE, IPU21_INTERLEAVED_REGION_LIMIT),
  // interleaved storage in [IPU21_INTERLEAVED_MEMORY_BASE, the same limit),
  // and both below the tile's data end.
  struct OutsideRegion {
    LowShardId shard;
    std::uint32_t address;
    std::uint64_t end;
    ORVIK_FIELDS(OutsideRegion, shard, address, end)
  };
  struct Misaligned {
    LowShardId shard;
    std::uint32_t address;
    std::uint32_t alignment;
    ORVIK_FIELDS(Misaligned, shard, address, alignment)
  };
  // Two storage groups live at the same time on one tile share a byte.
  struct Overlap {
    LowShardId first;
    std::uint32_t first_address;
    LowShardId second;
    std::uint32_t second_address;
    ORVIK_FIELDS(Overlap, first, first_address, second, second_address)
  };
  // Operands that must not share a memory element share one.
  struct SharedElement {
    LowShardId first;
    std::uint32_t first_address;
    LowShardId second;
    std::uint32_t second_address;
    ORVIK_FIELDS(SharedElement, first, first_address, second, second_address)
  };
  // An iterated repeat input (or its argument) is not at base + k x stride.
  struct IteratedStride {
    LowShardId shard;
    std::uint32_t address;
    std::uint64_t expected;
    ORVIK_FIELDS(IteratedStride, shard, address, expected)
  };
  ORVIK_TAGGED(PlacementViolation, Invalid, Unplaced, OutsideRegion, Misaligned, Overlap,
               SharedElement, IteratedStride)
};

// Checked in this order: every shard placed within its class's region and
// the tile's data end; operands of a DistinctElements relation in disjoint
// memory elements; every address a multiple of its group's alignment;
// storage groups whose lifetimes overlap on a tile never share a byte
// (storage plus access tail); iterated repeat inputs at base + k x stride
// with the argument at the base.
[[nodiscard]] std::expected<void, PlacementViolation> verify(const LowProgram& program,
                                                             const Placement& placement);

}  // namespace orvik::codegen::place
