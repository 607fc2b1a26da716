#pragma once
// The state of one tile-lowering run: the shards, phases and runs created so
// far, every planned value's canonical shards, and the shared kernel
// metadata. It lives for one lowering call. lower_region, which hands each
// operation to its lowering, is defined in state_region.cpp.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/support/assert.hpp"

namespace orvik::codegen::low {

// Source views of one exchange phase, each with its destination shards.
using TransferMap = std::map<ShardView, std::vector<LowShardId>>;

struct LoweringState {
  std::uint16_t tile_count = 0;
  std::vector<LowShard> shards;
  // Indexed by planned value; each entry the value's canonical shards in tile
  // order (the shard at position t lies on tile t).
  std::vector<std::vector<LowShardId>> canonical;
  std::vector<ExchangePhase> phases;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  // One instance per distinct metadata value seen so far.
  std::vector<std::shared_ptr<const KernelRunMetadata>> kernel_metadata;

  // Per tile, the interleaved storage held by its shards that are neither
  // exchange staging nor aliases: kept up to date as shards are pushed or
  // aliased, so that capacity questions do not walk every shard.
  struct InterleavedUse {
    std::uint64_t bytes = 0;
    std::uint64_t shards = 0;
    // Counted shards whose storage size does not fit 32 bits.
    std::set<LowShardId> unsized;
  };
  std::vector<InterleavedUse> interleaved_use;

  // The state with every planned value's canonical shards.
  [[nodiscard]] static std::expected<LoweringState, LowLoweringError> create(
      const mid::MidGraph& graph, std::uint16_t tile_count);

  // Appends the shard with the next id, which it returns.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_shard(LowShard shard);
  // Makes `shard` occupy the memory of `target`.
  void alias_shard(LowShardId shard, LowShardId target);

  [[nodiscard]] std::expected<std::span<const LowShardId>, LowLoweringError> value_shards(
      MidValueId value) const;
  // The value's canonical shard on `tile`.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> local_shard(MidValueId value,
                                                                        std::uint16_t tile) const;
  [[nodiscard]] ShardView full_view(LowShardId id) const { return {id, shard(id).extents}; }
  // The instance equal to `metadata`, added if there is none yet: runs built
  // from it share it without further comparison.
  [[nodiscard]] std::shared_ptr<const KernelRunMetadata> intern_metadata(
      KernelRunMetadata metadata);
  [[nodiscard]] const LowShard& shard(LowShardId id) const {
    ORVIK_ASSERT(id.index() < shards.size());
    return shards[id.index()];
  }

  // Lowers planned operations into fresh work lists, one per program tile.
  // `outputs` are the values the region hands on (the program's outputs or
  // a body's yields), which a repeat of the region may not overwrite.
  [[nodiscard]] std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(
      std::span<const mid::MidOperation> operations, std::span<const MidValueId> outputs);

  // Each appends to the work list of `tile` in `tiles`, the work lists of
  // the region being lowered indexed by tile.
  [[nodiscard]] std::expected<void, LowLoweringError> append_kernel(
      std::vector<TileWorkList>& tiles, std::uint16_t tile, KernelRun run);
  // append_kernel in two halves, for a region that lists its runs after
  // work scheduled later: stores the run (interning its metadata) and
  // returns its id; list_kernel then appends the entry.
  [[nodiscard]] std::expected<KernelRunId, LowLoweringError> store_kernel(KernelRun run);
  void list_kernel(std::vector<TileWorkList>& tiles, std::uint16_t tile, KernelRunId id);
  [[nodiscard]] std::expected<void, LowLoweringError> append_local_copy(
      std::vector<TileWorkList>& tiles, std::uint16_t tile, LocalCopy copy);
  [[nodiscard]] std::expected<void, LowLoweringError> append_repeat(
      std::vector<TileWorkList>& tiles, std::uint16_t tile, RepeatRun repeat);
  // Schedules one exchange phase and lists it on every tile of `tiles`;
  // an empty map schedules nothing.
  [[nodiscard]] std::expected<void, LowLoweringError> append_phase(
      TransferMap transfers, WorkProvenance provenance, std::vector<TileWorkList>& tiles);
};

// One work list per tile 0 to tile_count - 1, each empty.
[[nodiscard]] std::vector<TileWorkList> empty_work_lists(std::uint16_t tile_count);

// The provenance of a planned operation's own work.
[[nodiscard]] WorkProvenance operation_provenance(const mid::MidOperation& operation);

}  // namespace orvik::codegen::low
