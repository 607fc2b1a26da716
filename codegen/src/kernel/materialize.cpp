/*
 * Turns one kernel run into a compute step with concrete tile addresses. The build plan supplies
 * the symbol and scalar arguments. The output and the first view of each input are then resolved:
 * the view's byte offset inside its shard, which must be one contiguous span, is added to either
 * an override for that shard or the shard's placed address. The three lookups get placements from
 * an ordered map, from a ShardAddressMap, or from an OperandAddresses object that caches offsets.
 * The public overloads differ only in which lookup they build.
 */
#include "orvik/codegen/kernel/materialize.hpp"

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::kernel {

namespace {

using E = KernelMaterializationError;
using Overrides = std::map<low::LowShardId, TileAddress>;

// The byte offset of a view that is one contiguous span of its shard.
std::expected<std::uint32_t, E> computed_view_offset(const low::ShardView& view,
                                                     std::span<const low::LowShard> shards) {
  // A view spread over two or more byte spans is refused as fragmented, since a step passes one
  // address per operand.
  const std::uint32_t index = view.shard.value;
  if (index >= shards.size()) return std::unexpected(E::UnplacedShard{index});
  auto spans = storage::view_byte_spans(shards[index], view);
  if (!spans) return std::unexpected(E::Storage{spans.error()});
  if (spans->size() != 1) return std::unexpected(E::FragmentedView{index, spans->size()});
  return spans->front().offset;
}

// Where the operands of a call are: the shard list, the placed addresses
// (the ordered map of the original signature or the placement's own), and
// how a view's offset is found.
struct OrderedLookup {
  std::span<const low::LowShard> shards;
  const std::map<low::LowShardId, std::uint32_t>& addresses;

  std::expected<std::uint32_t, E> view_offset(const low::ShardView& view) const {
    return computed_view_offset(view, shards);
  }
  const std::uint32_t* placed(low::LowShardId id) const {
    const auto it = addresses.find(id);
    return it == addresses.end() ? nullptr : &it->second;
  }
};

// Same interface over a ShardAddressMap; resolve treats a null answer as an unplaced shard.
struct DenseLookup {
  std::span<const low::LowShard> shards;
  const place::ShardAddressMap& addresses;

  std::expected<std::uint32_t, E> view_offset(const low::ShardView& view) const {
    return computed_view_offset(view, shards);
  }
  const std::uint32_t* placed(low::LowShardId id) const { return addresses.address(id); }
};

// Offsets come from the OperandAddresses cache, which view_offset may fill during the lookup; that
// is why the reference is non-const.
struct KeptLookup {
  OperandAddresses& addresses;

  std::expected<std::uint32_t, E> view_offset(const low::ShardView& view) const {
    return addresses.view_offset(view);
  }
  const std::uint32_t* placed(low::LowShardId id) const {
    return addresses.shard_addresses().address(id);
  }
};

// The view's offset is computed before any override is consulted, so a fragmented or out-of-range
// view fails even for an overridden shard. A repeat pointer keeps its index and adds the offset:
// pointer (index 2, offset 64) with view offset 32 gives (2, 96). An absolute override or placed
// address of 4096 with offset 128 gives 4224. Any sum past 32 bits is refused.
template <class Lookup>
std::expected<TileAddress, E> resolve(const low::ShardView& view, const Lookup& lookup,
                                      const Overrides& overrides) {
  ORVIK_TRY(offset, lookup.view_offset(view));
  if (!overrides.empty()) {
    const auto it = overrides.find(view.shard);
    if (it != overrides.end()) {
      if (const auto* pointer = it->second.get_if<TileAddress::RepeatPointer>()) {
        const auto sum = checked_add_u32(pointer->offset, offset);
        if (!sum) return std::unexpected(E::AddressOverflow{});
        return TileAddress::RepeatPointer{pointer->index, *sum};
      }
      // An override that is not a repeat pointer is read as absolute; std::get throws if it holds
      // any other alternative.
      const auto sum =
          checked_add_u32(std::get<TileAddress::Absolute>(it->second.variant).address, offset);
      if (!sum) return std::unexpected(E::AddressOverflow{});
      return TileAddress::Absolute{*sum};
    }
  }
  const std::uint32_t* placed = lookup.placed(view.shard);
  if (!placed) return std::unexpected(E::UnplacedShard{view.shard.value});
  const auto sum = checked_add_u32(*placed, offset);
  if (!sum) return std::unexpected(E::AddressOverflow{});
  return TileAddress::Absolute{*sum};
}

// The plan is asked first, so an ABI refusal is reported before any address problem. Each input
// contributes exactly one address, from its first view, in run order, and the profile is left
// default.
template <class Lookup>
std::expected<ComputeStep, E> materialize(const KernelRun& run, const Lookup& lookup,
                                          const KernelBuildPlan& plan, const Overrides& overrides) {
  auto call = plan.call(run);
  if (!call) return std::unexpected(E::Abi{call.error()});
  ORVIK_TRY(output, resolve(run.output, lookup, overrides));
  std::vector<TileAddress> inputs;
  inputs.reserve(run.inputs.size());
  for (const low::KernelOperand& operand : run.inputs) {
    ORVIK_TRY(input, resolve(operand.views.front(), lookup, overrides));
    inputs.push_back(input);
  }
  return ComputeStep{std::move(call->symbol), output, std::move(inputs), std::move(call->arguments),
                     StepProfile{}};
}

}  // namespace

// Cached by shard index and exact extents, so repeated views of the same block share one
// computation.
std::expected<std::uint32_t, KernelMaterializationError> OperandAddresses::view_offset(
    const low::ShardView& view) {
  if (view.shard.index() < offsets_.size()) {
    auto& kept = offsets_[view.shard.index()];
    const auto found = kept.find(view.extents);
    if (found != kept.end()) return found->second;
  }
  // Refusals are not kept: they end the caller's work.
  ORVIK_TRY(offset, computed_view_offset(view, shards_));
  offsets_[view.shard.index()].emplace(view.extents, offset);
  return offset;
}

std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses, const KernelBuildPlan& plan,
    const Overrides& overrides) {
  return materialize(run, OrderedLookup{shards, shard_addresses}, plan, overrides);
}

std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, std::span<const low::LowShard> shards,
    const place::ShardAddressMap& shard_addresses, const KernelBuildPlan& plan,
    const Overrides& overrides) {
  return materialize(run, DenseLookup{shards, shard_addresses}, plan, overrides);
}

std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, OperandAddresses& addresses, const KernelBuildPlan& plan,
    const Overrides& overrides) {
  return materialize(run, KeptLookup{addresses}, plan, overrides);
}

}  // namespace orvik::codegen::kernel
