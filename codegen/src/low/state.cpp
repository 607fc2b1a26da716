/*
 * Holds the mutable state of low-level lowering: the shard store, each value's canonical shards
 * (one per tile, in tile order), interned kernel metadata, the stores of kernel runs, local copies
 * and repeat runs, and the exchange phases. Each append stores a record under an id equal to its
 * position and lists that id on a tile's work list, while exchange phases go onto every tile.
 * push_shard and alias_shard keep a per-tile tally of interleaved memory in step with which shards
 * own storage.
 */
#include "orvik/codegen/low/state.hpp"

#include <algorithm>
#include <limits>

#include "orvik/codegen/low/sharding.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/log.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::low {

namespace {

constexpr std::string_view LOG_TARGET = "orvik_codegen::low";

// The id the next record of a list of `size` records gets.
template <class Id>
std::expected<Id, LowLoweringError> next_id(std::size_t size) {
  // Ids are 32-bit and equal the record's position, so a size past the largest 32-bit value has no
  // id left.
  if (size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(LowLoweringError::IdOverflow{});
  return Id{static_cast<std::uint32_t>(size)};
}

std::optional<std::uint32_t> optional_index(const auto& id) {
  if (!id) return std::nullopt;
  return id->value;
}

// Whether a shard takes interleaved memory of its own.
bool holds_interleaved_storage(const LowShard& shard) {
  // Staging and alias shards borrow their memory, so only other interleaved shards are counted.
  return shard.tensor_type.format.layout.memory_class == mid::MemoryClass::Ipu21Interleaved &&
         !shard.definition.is<ShardDefinition::ExchangeStaging>() &&
         !shard.definition.is<ShardDefinition::Alias>();
}

}  // namespace

std::vector<TileWorkList> empty_work_lists(std::uint16_t tile_count) {
  std::vector<TileWorkList> lists(tile_count);
  // Each list records its own tile number, which matches its position.
  for (std::uint16_t t = 0; t < tile_count; ++t) lists[t].tile = t;
  return lists;
}

WorkProvenance operation_provenance(const mid::MidOperation& operation) {
  // The provenance names the first result, if there is one, and a reason chosen from the operation
  // kind, defaulting to an operator kernel.
  WorkProvenance provenance{operation.source, std::nullopt, WorkReason::OperatorKernel{}};
  if (!operation.results.empty()) provenance.value = operation.results.front();
  if (operation.kind.is<mid::MidOperationKind::CastPrecision>())
    provenance.reason = WorkReason::PrecisionCast{};
  else if (operation.kind.is<mid::MidOperationKind::Rearrange>())
    provenance.reason = WorkReason::LayoutRearrangement{};
  else if (operation.kind.is<mid::MidOperationKind::Repeat>())
    provenance.reason = WorkReason::Repeat{};
  return provenance;
}

std::expected<LoweringState, LowLoweringError> LoweringState::create(const mid::MidGraph& graph,
                                                                     std::uint16_t tile_count) {
  LoweringState state;
  state.tile_count = tile_count;
  state.canonical.resize(graph.values.size());
  for (std::size_t v = 0; v < graph.values.size(); ++v) {
    const mid::MidValue& value = graph.values[v];
    const std::uint16_t declared = value.tensor_type.format.layout.tiling.tile_count;
    // A value must declare at least one tile and no more than the machine's tile count; values
    // declaring fewer tiles get shards on the first tiles only.
    if (declared == 0 || declared > tile_count)
      return std::unexpected(LowLoweringError::TileCountMismatch{value.id, declared, tile_count});
    ORVIK_TRY(extents, shard_extents(value.tensor_type));
    std::vector<LowShardId>& ids = state.canonical[v];
    ids.reserve(extents.size());
    for (std::size_t t = 0; t < extents.size(); ++t) {
      // Shard t gets tile number t, which local_shard relies on to find a tile's shard by
      // position; the empty id is replaced by push_shard.
      ORVIK_TRY(id, state.push_shard(LowShard{LowShardId{}, static_cast<std::uint16_t>(t),
                                              value.tensor_type, std::move(extents[t]),
                                              ShardDefinition::Value{value.id}}));
      ids.push_back(id);
    }
  }
  return state;
}

std::expected<LowShardId, LowLoweringError> LoweringState::push_shard(LowShard shard) {
  ORVIK_TRY(id, next_id<LowShardId>(shards.size()));
  shard.id = id;
  if (holds_interleaved_storage(shard)) {
    // The tally grows on demand to reach the shard's tile.
    if (interleaved_use.size() <= shard.tile) interleaved_use.resize(shard.tile + std::size_t{1});
    InterleavedUse& use = interleaved_use[shard.tile];
    ++use.shards;
    // Shards whose size cannot be computed are tracked by id, so alias_shard can remove them from
    // the same set.
    if (auto bytes = storage::shard_storage_bytes(shard))
      use.bytes += *bytes;
    else
      use.unsized.insert(id);
  }
  shards.push_back(std::move(shard));
  return id;
}

void LoweringState::alias_shard(LowShardId shard, LowShardId target) {
  ORVIK_ASSERT(shard.index() < shards.size());
  LowShard& aliased = shards[shard.index()];
  // push_shard's accounting is undone before the redefinition, because holds_interleaved_storage
  // turns false once the shard is an alias. Re-aliasing a shard that is already an alias changes
  // only its target.
  if (holds_interleaved_storage(aliased)) {
    InterleavedUse& use = interleaved_use[aliased.tile];
    --use.shards;
    if (auto bytes = storage::shard_storage_bytes(aliased))
      use.bytes -= *bytes;
    else
      use.unsized.erase(shard);
  }
  aliased.definition = ShardDefinition::Alias{target};
}

std::expected<std::span<const LowShardId>, LowLoweringError> LoweringState::value_shards(
    MidValueId value) const {
  if (value.index() >= canonical.size() || canonical[value.index()].empty())
    return std::unexpected(LowLoweringError::UnknownValue{value});
  return std::span<const LowShardId>(canonical[value.index()]);
}

std::expected<LowShardId, LowLoweringError> LoweringState::local_shard(MidValueId value,
                                                                       std::uint16_t tile) const {
  ORVIK_TRY(ids, value_shards(value));
  // A canonical shard's tile is its position in the value's list.
  if (tile >= ids.size()) return std::unexpected(LowLoweringError::UnknownValue{value});
  // This checks the tile-equals-position invariant that create establishes.
  ORVIK_ASSERT(shards[ids[tile].index()].tile == tile);
  return ids[tile];
}

std::shared_ptr<const KernelRunMetadata> LoweringState::intern_metadata(
    KernelRunMetadata metadata) {
  // Instances are searched newest first by value, and an equal instance is returned instead of
  // adding a copy.
  auto found = std::find_if(kernel_metadata.rbegin(), kernel_metadata.rend(),
                            [&](const auto& instance) { return *instance == metadata; });
  if (found != kernel_metadata.rend()) return *found;
  kernel_metadata.push_back(std::make_shared<const KernelRunMetadata>(std::move(metadata)));
  return kernel_metadata.back();
}

std::expected<void, LowLoweringError> LoweringState::append_kernel(std::vector<TileWorkList>& tiles,
                                                                   std::uint16_t tile,
                                                                   KernelRun run) {
  ORVIK_ASSERT(tile < tiles.size());
  // The run is stored before it is listed, so an id overflow leaves the tile's list unchanged.
  ORVIK_TRY(id, store_kernel(std::move(run)));
  list_kernel(tiles, tile, id);
  return {};
}

std::expected<KernelRunId, LowLoweringError> LoweringState::store_kernel(KernelRun run) {
  ORVIK_TRY(id, next_id<KernelRunId>(kernel_runs.size()));
  // Runs built from an interned instance share it already: find it by
  // address first, newest first, before comparing values. Equal values have
  // one instance, so the match is the same from either end.
  auto same = std::find(kernel_metadata.rbegin(), kernel_metadata.rend(), run.shared_metadata());
  if (same == kernel_metadata.rend()) {
    auto found = std::find_if(kernel_metadata.rbegin(), kernel_metadata.rend(),
                              [&](const auto& instance) { return *instance == run.metadata(); });
    if (found != kernel_metadata.rend())
      run.share_metadata(*found);
    else
      kernel_metadata.push_back(run.shared_metadata());
  }
  kernel_runs.push_back(std::move(run));
  return id;
}

void LoweringState::list_kernel(std::vector<TileWorkList>& tiles, std::uint16_t tile,
                                KernelRunId id) {
  // This lists a run already stored by store_kernel, without storing it again.
  ORVIK_ASSERT(tile < tiles.size());
  tiles[tile].work.push_back(TileWork::Kernel{id});
}

std::expected<void, LowLoweringError> LoweringState::append_local_copy(
    std::vector<TileWorkList>& tiles, std::uint16_t tile, LocalCopy copy) {
  ORVIK_ASSERT(tile < tiles.size());
  ORVIK_TRY(id, next_id<LocalCopyId>(local_copies.size()));
  local_copies.push_back(copy);
  tiles[tile].work.push_back(TileWork::LocalCopy{id});
  return {};
}

std::expected<void, LowLoweringError> LoweringState::append_repeat(std::vector<TileWorkList>& tiles,
                                                                   std::uint16_t tile,
                                                                   RepeatRun repeat) {
  ORVIK_ASSERT(tile < tiles.size());
  ORVIK_TRY(id, next_id<RepeatRunId>(repeat_runs.size()));
  repeat_runs.push_back(std::move(repeat));
  tiles[tile].work.push_back(TileWork::Repeat{id});
  return {};
}

std::expected<void, LowLoweringError> LoweringState::append_phase(
    TransferMap transfers, WorkProvenance provenance, std::vector<TileWorkList>& tiles) {
  // An empty transfer map schedules nothing and uses up no phase id.
  if (transfers.empty()) return {};
  ORVIK_TRY(id, next_id<ExchangePhaseId>(phases.size()));
  ExchangePhase phase{id, std::move(provenance), {}};
  phase.transfers.reserve(transfers.size());
  // The map is drained node by node, moving keys and values out, so transfers follow the map's
  // iteration order.
  while (!transfers.empty()) {
    auto node = transfers.extract(transfers.begin());
    phase.transfers.push_back({std::move(node.key()), std::move(node.mapped())});
  }
  ORVIK_EVENT(log::Level::Debug, LOG_TARGET, "scheduled exchange phase",
              log::field("phase", id.index()),
              log::field("operation", optional_index(phase.provenance.operation)),
              log::field("value", optional_index(phase.provenance.value)),
              log::field("reason", phase.provenance.reason));
  phases.push_back(std::move(phase));
  // Every tile lists the phase, including tiles that take no part in its transfers.
  for (TileWorkList& list : tiles) list.work.push_back(TileWork::Exchange{id});
  return {};
}

}  // namespace orvik::codegen::low
