#pragma once
// Memory placement: a byte address in its tile's memory for every shard of a
// tile-level program, honouring memory classes, kernel alignment, access
// tails and memory-element separation, storage shared through aliases and
// repeats, the fixed stride of iterated repeat inputs, and reuse of the
// storage of values that are dead by the time another is produced.

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/place/error.hpp"
#include "orvik/codegen/place/shard_address_map.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::place {

using low::LowProgram;
using low::LowShardId;

struct Placement {
  // One entry per placed shard.
  ShardAddressMap shard_addresses;
  // Per tile, the highest address its data uses.
  std::vector<std::uint32_t> tile_data_end;
  ORVIK_FIELDS(Placement, shard_addresses, tile_data_end)
};

// What kernels demand of a shard's storage; combined over a storage group.
struct Requirement {
  std::uint32_t alignment = 0;
  // Bytes past the end that kernels may touch.
  std::uint32_t access_tail = 0;
  // The storage must occupy whole memory elements of its own.
  bool distinct_element = false;
  ORVIK_FIELDS(Requirement, alignment, access_tail, distinct_element)
};

// The events of one tile's work list from a value's first to its last use.
struct Lifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool seen = false;
  ORVIK_FIELDS(Lifetime, first, last, seen)

  void touch(std::uint32_t event) noexcept;
  void include(const Lifetime& other) noexcept;
};

// The per-iteration inputs of one iterated repeat binding, laid out back to
// back `stride` bytes apart.
struct IteratedGroup {
  std::uint16_t tile = 0;
  std::vector<LowShardId> shards;
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;
  ORVIK_FIELDS(IteratedGroup, tile, shards, stride, alignment)
};

// A storage group placed `offset` bytes past an allocation's base.
struct Assignment {
  // The group's root shard index.
  std::size_t root = 0;
  std::uint32_t offset = 0;
  ORVIK_FIELDS(Assignment, root, offset)
};

// One arena allocation: a storage group, or all groups of an iterated input,
// each at its offset from the allocated base.
struct AllocationRequest {
  Lifetime lifetime;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
  std::vector<Assignment> assignments;
  ORVIK_FIELDS(AllocationRequest, lifetime, bytes, alignment, assignments)
};

// Per shard, its lifetime in the events of its tile's work list: program
// inputs from event 0, one event per work item (a whole repeat is one),
// program outputs up to the end of their tile's list; untouched shards at 0.
[[nodiscard]] std::vector<Lifetime> collect_lifetimes(const LowProgram& program);

// Per shard, what the kernels and copies that use it demand of its storage:
// the largest alignment and access tail, and whether it needs memory
// elements of its own.
[[nodiscard]] std::vector<Requirement> collect_requirements(const LowProgram& program);

[[nodiscard]] std::expected<Placement, PlacementError> place(const LowProgram& program);

// How long program inputs keep their storage.
struct PlacementOptions {
  // Until the end of their tile's work list, not just their last use: a
  // program whose body runs more than once (several invocations) reads its
  // inputs again, so nothing may be placed over them.
  bool persistent_inputs = false;
  ORVIK_FIELDS(PlacementOptions, persistent_inputs)
};

[[nodiscard]] std::expected<Placement, PlacementError> place(const LowProgram& program,
                                                             const PlacementOptions& options);

}  // namespace orvik::codegen::place
