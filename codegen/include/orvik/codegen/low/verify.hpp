#pragma once
// A checker of the rules every tile-level program keeps, for tests and for
// callers who want to trust a program before placing it.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::low {

// The first broken rule, with the records concerned.
struct LowProgramViolation {
  // A work entry names a record that does not exist.
  struct DanglingEntry {
    std::uint16_t tile;
    ORVIK_FIELDS(DanglingEntry, tile)
  };
  // A phase is missing from, repeated in, or out of id order in a work list
  // of its region.
  struct PhaseReference {
    ExchangePhaseId phase;
    std::uint16_t tile;
    ORVIK_FIELDS(PhaseReference, phase, tile)
  };
  // The top-level work lists are not one per tile in tile order, or a
  // repeat body names another tile than the list holding the repeat.
  struct WorkListTile {
    std::uint16_t tile;
    ORVIK_FIELDS(WorkListTile, tile)
  };
  // A phase's transfers are not in ascending order of distinct sources.
  struct TransferOrder {
    ExchangePhaseId phase;
    ORVIK_FIELDS(TransferOrder, phase)
  };
  struct UnreferencedPhase {
    ExchangePhaseId phase;
    ORVIK_FIELDS(UnreferencedPhase, phase)
  };
  // A kernel run, local copy or repeat run is not listed exactly once.
  struct KernelRunReferences {
    KernelRunId run;
    std::size_t references;
    ORVIK_FIELDS(KernelRunReferences, run, references)
  };
  struct LocalCopyReferences {
    LocalCopyId copy;
    std::size_t references;
    ORVIK_FIELDS(LocalCopyReferences, copy, references)
  };
  struct RepeatRunReferences {
    RepeatRunId repeat;
    std::size_t references;
    ORVIK_FIELDS(RepeatRunReferences, repeat, references)
  };
  // A value's canonical shards are not one per tile 0 to n - 1 in order.
  struct CanonicalShards {
    MidValueId value;
    LowShardId shard;
    ORVIK_FIELDS(CanonicalShards, value, shard)
  };
  // A shard's id is not its position.
  struct ShardId {
    LowShardId shard;
    ORVIK_FIELDS(ShardId, shard)
  };
  // A kernel operand does not hold exactly one view.
  struct OperandViews {
    KernelRunId run;
    std::size_t input;
    std::size_t views;
    ORVIK_FIELDS(OperandViews, run, input, views)
  };
  // A kernel run reads or writes a shard of another tile than its list's.
  struct ForeignView {
    KernelRunId run;
    LowShardId shard;
    std::uint16_t tile;
    ORVIK_FIELDS(ForeignView, run, shard, tile)
  };
  // A view that does not fit its shard.
  struct InvalidView {
    LowShardId shard;
    StorageError error;
    ORVIK_FIELDS(InvalidView, shard, error)
  };
  // An exchange destination that is not an exchange staging shard on another
  // tile with the source view's physical shape.
  struct ExchangeDestination {
    ExchangePhaseId phase;
    LowShardId shard;
    ORVIK_FIELDS(ExchangeDestination, phase, shard)
  };
  // An exchange staging shard read before an exchange of the list filled it.
  struct UnfilledStaging {
    std::uint16_t tile;
    LowShardId shard;
    ORVIK_FIELDS(UnfilledStaging, tile, shard)
  };
  // A local copy on another tile or outside a shard's storage.
  struct LocalCopyBounds {
    LocalCopyId copy;
    ORVIK_FIELDS(LocalCopyBounds, copy)
  };
  // A repeat run binds a shard of another tile, a carried shard that does
  // not share the initial shard's memory, or a sequence without elements or
  // with a stride that is not a multiple of its alignment.
  struct RepeatBinding {
    RepeatRunId repeat;
    LowShardId shard;
    ORVIK_FIELDS(RepeatBinding, repeat, shard)
  };
  ORVIK_TAGGED(LowProgramViolation, DanglingEntry, PhaseReference, WorkListTile, TransferOrder,
               UnreferencedPhase, KernelRunReferences, LocalCopyReferences, RepeatRunReferences,
               CanonicalShards, ShardId, OperandViews, ForeignView, InvalidView,
               ExchangeDestination, UnfilledStaging, LocalCopyBounds, RepeatBinding)
};

// Nothing, or the first broken rule found.
[[nodiscard]] std::expected<void, LowProgramViolation> verify(const LowProgram& program);

}  // namespace orvik::codegen::low
