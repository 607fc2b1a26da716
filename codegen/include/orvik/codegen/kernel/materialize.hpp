#pragma once
// A kernel run turned into a compute step: the planned routine and its
// scalar words, with every operand view resolved to one tile address. For
// the runs of a whole program, OperandAddresses keeps the offset of every
// operand view it has resolved.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "orvik/codegen/kernel/build_plan.hpp"
#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/shard.hpp"
#include "orvik/codegen/place/shard_address_map.hpp"
#include "orvik/codegen/program/tile_program.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::kernel {

struct KernelMaterializationError {
  // Planning the call failed.
  struct Abi {
    KernelAbiError error;
    ORVIK_FIELDS(Abi, error)
  };
  // The byte spans of an operand view cannot be computed.
  struct Storage {
    low::StorageError error;
    ORVIK_FIELDS(Storage, error)
  };
  // An operand view names a shard that does not exist or has no address.
  struct UnplacedShard {
    std::uint32_t shard;
    ORVIK_FIELDS(UnplacedShard, shard)
  };
  // An operand view is not exactly one contiguous byte span of its shard.
  struct FragmentedView {
    std::uint32_t shard;
    std::size_t spans;
    ORVIK_FIELDS(FragmentedView, shard, spans)
  };
  // An operand address exceeds 32 bits.
  struct AddressOverflow {
    ORVIK_FIELDS(AddressOverflow)
  };
  ORVIK_TAGGED(KernelMaterializationError, Abi, Storage, UnplacedShard, FragmentedView,
               AddressOverflow)
};

// The compute step of `run`: `shards` is the program's shard list,
// `shard_addresses` the placement's addresses, and `overrides` addresses that
// take precedence over placed ones (for example repeat pointers).
[[nodiscard]] std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, TileAddress>& overrides);

// The same with the placement's addresses as they are held, looked up by
// index.
[[nodiscard]] std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, std::span<const low::LowShard> shards,
    const place::ShardAddressMap& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, TileAddress>& overrides);

// The operand addresses of a placed program, for materializing all of its
// runs: the runs of one tile keep returning to the same blocks of their
// operands, so the byte offset of each distinct view is computed once and
// kept. Refers to `shards` and `shard_addresses`, which must outlive it and
// stay unchanged.
class OperandAddresses {
 public:
  OperandAddresses(std::span<const low::LowShard> shards,
                   const place::ShardAddressMap& shard_addresses)
      : shards_(shards), shard_addresses_(shard_addresses), offsets_(shards.size()) {}

  [[nodiscard]] std::span<const low::LowShard> shards() const noexcept { return shards_; }
  [[nodiscard]] const place::ShardAddressMap& shard_addresses() const noexcept {
    return shard_addresses_;
  }

  // The byte offset of `view` in its shard's storage, which it must occupy
  // as one contiguous span.
  [[nodiscard]] std::expected<std::uint32_t, KernelMaterializationError> view_offset(
      const low::ShardView& view);

 private:
  std::span<const low::LowShard> shards_;
  const place::ShardAddressMap& shard_addresses_;
  // Per shard, the offsets of its views resolved so far: a tile's runs keep
  // to a few shards, whose small maps stay at hand.
  std::vector<std::map<low::ExtentList, std::uint32_t>> offsets_;
};

// The compute step of `run`, as above, with the operand offsets `addresses`
// has kept.
[[nodiscard]] std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const KernelRun& run, OperandAddresses& addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, TileAddress>& overrides);

}  // namespace orvik::codegen::kernel
