#pragma once
// Why a program cannot be placed in tile memory.

#include <cstdint>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::place {

struct PlacementError {
  // The storage size of a shard cannot be computed.
  struct Storage {
    low::StorageError error;
    ORVIK_FIELDS(Storage, error)
  };
  // An alias or repeat constraint names a shard index that does not exist.
  struct InvalidAlias {
    std::uint32_t shard;
    ORVIK_FIELDS(InvalidAlias, shard)
  };
  // Shards that must share storage, or be laid out together, lie on
  // different tiles or in different memory classes.
  struct IncompatibleAlias {
    ORVIK_FIELDS(IncompatibleAlias)
  };
  // A storage group is used by two iterated repeat inputs of one tile, or
  // twice by one.
  struct IteratedOverlap {
    ORVIK_FIELDS(IteratedOverlap)
  };
  // An iterated repeat input has no shards, or one needs more bytes than the
  // stride.
  struct IteratedStride {
    ORVIK_FIELDS(IteratedStride)
  };
  // `bytes` bytes of memory class `class_` do not fit on `tile`.
  struct OutOfMemory {
    std::uint16_t tile;
    mid::MemoryClass class_;
    std::uint32_t bytes;
    ORVIK_FIELDS(OutOfMemory, tile, class_, bytes)
  };
  // An address, size or count left the 32-bit range, or an alignment is not
  // a power of two.
  struct Overflow {
    ORVIK_FIELDS(Overflow)
  };
  ORVIK_TAGGED(PlacementError, Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap,
               IteratedStride, OutOfMemory, Overflow)

  PlacementError(low::StorageError error) : variant(Storage{std::move(error)}) {}
};

}  // namespace orvik::codegen::place
