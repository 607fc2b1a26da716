#include "orvik/codegen/kernel/materialize.hpp"

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::kernel {

namespace {

using E = KernelMaterializationError;

std::expected<TileAddress, E> resolve(const low::ShardView& view,
                                      std::span<const low::LowShard> shards,
                                      const std::map<low::LowShardId, std::uint32_t>& addresses,
                                      const std::map<low::LowShardId, TileAddress>& overrides) {
  const std::uint32_t index = view.shard.value;
  if (index >= shards.size()) return std::unexpected(E::UnplacedShard{index});
  auto spans = storage::view_byte_spans(shards[index], view);
  if (!spans) return std::unexpected(E::Storage{spans.error()});
  if (spans->size() != 1) return std::unexpected(E::FragmentedView{index, spans->size()});
  const std::uint32_t offset = spans->front().offset;

  if (!overrides.empty()) {
    const auto it = overrides.find(view.shard);
    if (it != overrides.end()) {
      if (const auto* pointer = it->second.get_if<TileAddress::RepeatPointer>()) {
        const auto sum = checked_add_u32(pointer->offset, offset);
        if (!sum) return std::unexpected(E::AddressOverflow{});
        return TileAddress::RepeatPointer{pointer->index, *sum};
      }
      const auto sum =
          checked_add_u32(std::get<TileAddress::Absolute>(it->second.variant).address, offset);
      if (!sum) return std::unexpected(E::AddressOverflow{});
      return TileAddress::Absolute{*sum};
    }
  }
  const auto placed = addresses.find(view.shard);
  if (placed == addresses.end()) return std::unexpected(E::UnplacedShard{index});
  const auto sum = checked_add_u32(placed->second, offset);
  if (!sum) return std::unexpected(E::AddressOverflow{});
  return TileAddress::Absolute{*sum};
}

}  // namespace

std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, TileAddress>& overrides) {
  auto call = plan.call(run);
  if (!call) return std::unexpected(E::Abi{call.error()});
  ORVIK_TRY(output, resolve(run.output, shards, shard_addresses, overrides));
  std::vector<TileAddress> inputs;
  inputs.reserve(run.inputs.size());
  for (const low::KernelOperand& operand : run.inputs) {
    ORVIK_TRY(input, resolve(operand.views.front(), shards, shard_addresses, overrides));
    inputs.push_back(input);
  }
  return ComputeStep{std::move(call->symbol), output, std::move(inputs), std::move(call->arguments),
                     StepProfile{}};
}

}  // namespace orvik::codegen::kernel
