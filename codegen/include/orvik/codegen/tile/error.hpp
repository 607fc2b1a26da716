#pragma once
// Why a tile's work list cannot become its program.

#include <cstdint>

#include "orvik/codegen/kernel/materialize.hpp"
#include "orvik/codegen/low/ids.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::tile {

using kernel::KernelMaterializationError;
using low::LowShardId;

struct TileLoweringError {
  // A kernel run cannot be materialized.
  struct Kernel {
    KernelMaterializationError error;
    ORVIK_FIELDS(Kernel, error)
  };
  // A work entry or filler step names a phase without a physical phase or
  // address.
  struct UnknownExchange {
    ORVIK_FIELDS(UnknownExchange)
  };
  // The physical phase has no row for the tile.
  struct MissingExchangeRow {
    std::uint16_t tile;
    ORVIK_FIELDS(MissingExchangeRow, tile)
  };
  // An exchange in a repeat body sends from a shard reached through a repeat
  // pointer: its row holds one fixed address.
  struct IteratedExchange {
    ORVIK_FIELDS(IteratedExchange)
  };
  struct NestedRepeat {
    ORVIK_FIELDS(NestedRepeat)
  };
  // An address or size left 32 bits, or a pointer index 16 bits.
  struct Overflow {
    ORVIK_FIELDS(Overflow)
  };
  // An iterated input has no first shard, or that shard no address.
  struct InvalidRepeat {
    ORVIK_FIELDS(InvalidRepeat)
  };
  // Fewer execution tiles than scheduled ones, or a tile beyond them.
  struct MissingExecutionTiles {
    std::uint16_t scheduled;
    std::uint16_t execution;
    ORVIK_FIELDS(MissingExecutionTiles, scheduled, execution)
  };
  // The exchange rows do not fit below the window limit.
  struct ExchangeCodeWindow {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t limit;
    ORVIK_FIELDS(ExchangeCodeWindow, start, end, limit)
  };
  // A local copy cannot be turned into a copy call.
  struct InvalidLocalCopy {
    std::uint16_t tile;
    LowShardId source_shard;
    std::uint32_t source_offset;
    LowShardId destination_shard;
    std::uint32_t destination_offset;
    std::uint32_t bytes;
    ORVIK_FIELDS(InvalidLocalCopy, tile, source_shard, source_offset, destination_shard,
                 destination_offset, bytes)
  };
  ORVIK_TAGGED(TileLoweringError, Kernel, UnknownExchange, MissingExchangeRow, IteratedExchange,
               NestedRepeat, Overflow, InvalidRepeat, MissingExecutionTiles, ExchangeCodeWindow,
               InvalidLocalCopy)

  TileLoweringError(KernelMaterializationError error) : variant(Kernel{std::move(error)}) {}
};

}  // namespace orvik::codegen::tile
