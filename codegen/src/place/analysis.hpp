#pragma once
// What placement and its verifier learn from a program before any address is
// chosen: the storage groups, the iterated repeat inputs, and each group's
// combined requirement and lifetime.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "orvik/codegen/place/disjoint_sets.hpp"
#include "orvik/codegen/place/placement.hpp"

namespace orvik::codegen::place {

struct StorageGroups {
  DisjointSets sets{0};
  std::vector<IteratedGroup> iterated;
  // Per shard, the root of its group.
  std::vector<std::size_t> root;
  // Indexed by root: the group's shard indices in ascending order; empty for
  // an index that is no root.
  std::vector<std::vector<std::size_t>> members;
  // Indexed by root: combined over the group's members.
  std::vector<Requirement> requirements;
  std::vector<Lifetime> lifetimes;
};

// Groups, iterated inputs, requirements and lifetimes, or the first
// constraint that cannot hold.
[[nodiscard]] std::expected<StorageGroups, PlacementError> storage_groups(
    const LowProgram& program, bool persistent_inputs = false);

// The largest member's storage plus the group's access tail, rounded up to
// whole memory elements when the group needs elements of its own.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> group_storage_bytes(
    const LowProgram& program, const StorageGroups& groups, std::size_t root);
// The group's alignment, at least a memory element when it needs elements of
// its own.
[[nodiscard]] std::uint32_t group_storage_alignment(const LowProgram& program,
                                                    const StorageGroups& groups, std::size_t root);

}  // namespace orvik::codegen::place
