#pragma once
// Errors of tile lowering and of the byte-layout services it relies on.

#include <cstddef>
#include <cstdint>

#include "orvik/codegen/mid/layout_error.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::low {

using mid::MidValueId;

struct StorageError {
  // The view names another shard than the one given.
  struct WrongShard {
    ORVIK_FIELDS(WrongShard)
  };
  // The view does not fit inside the shard.
  struct InvalidView {
    ORVIK_FIELDS(InvalidView)
  };
  // An AMP-ordered shard has fewer than two axes.
  struct AmpRank {
    ORVIK_FIELDS(AmpRank)
  };
  // The matrix dimensions are not multiples of the AMP block of `role`.
  struct AmpBlock {
    mid::AmpOrder role;
    ORVIK_FIELDS(AmpBlock, role)
  };
  // A size, index or offset does not fit its width.
  struct Overflow {
    ORVIK_FIELDS(Overflow)
  };
  ORVIK_TAGGED(StorageError, WrongShard, InvalidView, AmpRank, AmpBlock, Overflow)
};

struct LowLoweringError {
  // The configuration's tile count is 0.
  struct EmptyTileGroup {
    ORVIK_FIELDS(EmptyTileGroup)
  };
  // A value's tiling spans no tile or more tiles than the program has.
  struct TileCountMismatch {
    MidValueId value;
    std::uint16_t declared;
    std::uint16_t scheduled;
    ORVIK_FIELDS(TileCountMismatch, value, declared, scheduled)
  };
  // A referenced value has no canonical shards, or none on the tile that
  // needs it.
  struct UnknownValue {
    MidValueId value;
    ORVIK_FIELDS(UnknownValue, value)
  };
  // An operator or conversion does not have exactly one result.
  struct ResultArity {
    ORVIK_FIELDS(ResultArity)
  };
  struct MissingOperatorPlan {
    ORVIK_FIELDS(MissingOperatorPlan)
  };
  // An operator's plan does not fit its shards.
  struct InvalidOperatorPlan {
    ORVIK_FIELDS(InvalidOperatorPlan)
  };
  struct MissingConversionPlan {
    ORVIK_FIELDS(MissingConversionPlan)
  };
  // A conversion has not exactly one input, or the spans of a copy differ.
  struct InvalidConversionPlan {
    ORVIK_FIELDS(InvalidConversionPlan)
  };
  // A repeat's arities disagree, or a sequence does not have `count` values.
  struct InvalidRepeat {
    ORVIK_FIELDS(InvalidRepeat)
  };
  // Carried value number `index` cannot be computed in place.
  struct RepeatRequiresInPlace {
    std::size_t index;
    ORVIK_FIELDS(RepeatRequiresInPlace, index)
  };
  // Iterated sequence number `index` has no values or unequal strides.
  struct InvalidIteratedBlocks {
    std::size_t index;
    ORVIK_FIELDS(InvalidIteratedBlocks, index)
  };
  // An id, tile or axis index, or a byte size, offset, stride or capacity
  // sum does not fit its width.
  struct IdOverflow {
    ORVIK_FIELDS(IdOverflow)
  };
  struct Layout {
    mid::LayoutError error;
    ORVIK_FIELDS(Layout, error)
  };
  struct Storage {
    StorageError error;
    ORVIK_FIELDS(Storage, error)
  };
  ORVIK_TAGGED(LowLoweringError, EmptyTileGroup, TileCountMismatch, UnknownValue, ResultArity,
               MissingOperatorPlan, InvalidOperatorPlan, MissingConversionPlan,
               InvalidConversionPlan, InvalidRepeat, RepeatRequiresInPlace, InvalidIteratedBlocks,
               IdOverflow, Layout, Storage)

  // Layout and storage failures propagate unchanged, wrapped.
  LowLoweringError(mid::LayoutError error) : variant(Layout{std::move(error)}) {}
  LowLoweringError(StorageError error) : variant(Storage{std::move(error)}) {}
};

}  // namespace orvik::codegen::low
