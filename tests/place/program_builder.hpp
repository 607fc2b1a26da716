/*
 * Builds LowPrograms by hand for tests. Every add method gives the new item an id equal to its
 * index in the program's matching vector and then appends it. Kernels and copies go to their
 * tile's top-level work list unless a body list is passed, exchange phases go to every tile's
 * list, and repeats go to one tile with their body bound to that tile. Shards must be created
 * before the kernels, copies and outputs that refer to them, since tiles and views are read from
 * `program.shards`.
 */
#pragma once
// Hand-built tile-level programs for placement and kernel tests: shards of
// any shape, order and class, kernel runs, copies, exchange phases and
// repeats appended to the tiles' work lists.

#include <cstdint>
#include <utility>
#include <vector>

#include "orvik/codegen/low.hpp"

namespace orvik::test {

using namespace codegen::low;
namespace mid = codegen::mid;

// Every layout from this builder is replicated over a single tile.
inline mid::Layout layout_of(mid::ElementOrder order, mid::MemoryClass memory_class) {
  return mid::Layout{std::move(order), mid::TensorTiling::replicated(1), memory_class};
}

inline mid::TensorFormat format_of(
    mid::Precision precision, mid::ElementOrder order = mid::ElementOrder::RowMajor{},
    mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard) {
  return mid::TensorFormat{std::move(precision), layout_of(std::move(order), memory_class)};
}

// Operator requirements with one input requirement per format and the given
// alignment everywhere.
inline KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                                mid::OperandRequirement output,
                                                std::vector<mid::MemoryRelation> relations = {}) {
  // Output aliasing is always Fresh, and the relations default to none.
  return KernelRequirements::Operator{mid::OperatorRequirements{
      std::move(inputs), std::move(output), mid::OutputAliasing::Fresh{}, std::move(relations)}};
}

// The access tail defaults to 0, meaning nothing is read past the operand.
inline mid::OperandRequirement requirement(mid::TensorFormat format, std::uint32_t alignment,
                                           std::uint32_t tail = 0) {
  return mid::OperandRequirement(std::move(format), alignment).with_access_tail(tail);
}

inline WorkProvenance provenance() {
  // No source ids are set, and the reason is always OperatorKernel.
  return WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel{}};
}

struct ProgramBuilder {
  LowProgram program;

  explicit ProgramBuilder(std::uint16_t tiles) {
    program.tile_count = tiles;
    // Creates one empty top-level work list per tile, indexed by tile.
    program.tiles = empty_work_lists(tiles);
  }

  // A shard of `shape` stored whole (one extent per axis from 0).
  LowShardId shard(std::uint16_t tile, std::vector<std::uint32_t> shape,
                   mid::Precision precision = mid::Precision::F32{},
                   mid::ElementOrder order = mid::ElementOrder::RowMajor{},
                   mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard,
                   ShardDefinition definition = ShardDefinition::Staging{}) {
    // The new id is the current shard count, so shards must only ever be added through this
    // builder for ids to match their indices.
    const LowShardId id{static_cast<std::uint32_t>(program.shards.size())};
    std::vector<ShardExtent> extents;
    for (std::size_t a = 0; a < shape.size(); ++a) {
      extents.push_back({static_cast<std::uint16_t>(a), 0, shape[a], shape[a]});
    }
    program.shards.push_back(LowShard{id, tile,
                                      mid::TensorType(mid::TensorShape(shape), std::move(precision),
                                                      layout_of(std::move(order), memory_class)),
                                      std::move(extents), std::move(definition)});
    return id;
  }

  LowShardId alias(LowShardId target) {
    // The alias copies the target's tile, type and extents, so it always matches its target. The
    // error tests build mismatched aliases through shard() instead.
    const LowShard& base = program.shards[target.index()];
    const LowShardId id{static_cast<std::uint32_t>(program.shards.size())};
    LowShard copy = base;
    copy.id = id;
    copy.definition = ShardDefinition::Alias{target};
    program.shards.push_back(std::move(copy));
    return id;
  }

  // A view covering the shard's full extents.
  ShardView full(LowShardId id) const { return {id, program.shards[id.index()].extents}; }

  void input(std::vector<LowShardId> shards) {
    // Every input gets the name "input", Host kind and MidValueId{0}.
    program.inputs.push_back(
        LowInput{"input", codegen::graph::GraphInputKind::Host, MidValueId{0}, std::move(shards)});
  }
  void output(std::vector<LowShardId> shards) {
    // The shard list is indexed by tile; literal_lifetimes reads it that way.
    program.outputs.push_back(LowValue{MidValueId{0}, std::move(shards)});
  }

  // Appends the run to `list` (a tile's top-level list unless given).
  KernelRunId kernel(KernelRun run, TileWorkList* list = nullptr) {
    const KernelRunId id{static_cast<std::uint32_t>(program.kernel_runs.size())};
    // The run is placed on the tile of its output shard.
    const std::uint16_t tile = program.shards[run.output.shard.index()].tile;
    // Runs with equal metadata share one instance, as tile lowering interns it.
    for (const KernelRun& other : program.kernel_runs) {
      if (other.metadata() == run.metadata()) {
        run.share_metadata(other.shared_metadata());
        break;
      }
    }
    program.kernel_runs.push_back(std::move(run));
    (list ? *list : program.tiles[tile]).work.push_back(TileWork::Kernel{id});
    return id;
  }

  KernelRunId kernel(mid::TileKernelSpec spec, KernelRequirements requirements,
                     std::vector<ShardView> inputs, ShardView output,
                     TileWorkList* list = nullptr) {
    std::vector<KernelOperand> operands;
    // Each input view becomes its own operand with one view.
    for (ShardView& view : inputs) operands.push_back(KernelOperand{{std::move(view)}});
    return kernel(KernelRun(provenance(), TileKernel::Planned{std::move(spec)}, std::move(operands),
                            std::move(output), std::move(requirements)),
                  list);
  }

  // `tile` only picks the top-level list; it is ignored when `list` is given.
  void copy(std::uint16_t tile, LocalCopy copy, TileWorkList* list = nullptr) {
    const LocalCopyId id{static_cast<std::uint32_t>(program.local_copies.size())};
    program.local_copies.push_back(copy);
    (list ? *list : program.tiles[tile]).work.push_back(TileWork::LocalCopy{id});
  }

  // A phase listed on every top-level work list.
  ExchangePhaseId exchange(std::vector<LogicalExchange> transfers) {
    const ExchangePhaseId id{static_cast<std::uint32_t>(program.exchange_phases.size())};
    program.exchange_phases.push_back(ExchangePhase{id, provenance(), std::move(transfers)});
    // Listing the phase on every tile gives each tile an event for it; the lifetime walk then
    // touches only the shards on that tile.
    for (TileWorkList& list : program.tiles) list.work.push_back(TileWork::Exchange{id});
    return id;
  }

  RepeatRunId repeat(std::uint16_t tile, RepeatRun repeat) {
    const RepeatRunId id{static_cast<std::uint32_t>(program.repeat_runs.size())};
    // The body's tile is set here, and the lifetime walk uses it when it goes into the body.
    repeat.body.tile = tile;
    program.repeat_runs.push_back(std::move(repeat));
    program.tiles[tile].work.push_back(TileWork::Repeat{id});
    return id;
  }
};

}  // namespace orvik::test
