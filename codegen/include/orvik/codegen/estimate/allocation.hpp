#pragma once
// What planned operations demand of each value's storage, and the liveness
// walk that gives the memory peaks of a planned region.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <span>

#include "orvik/codegen/estimate/memory.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"

namespace orvik::codegen::estimate {

using mid::MidValueId;

// Memory elements a value with distinct_element set is rounded up to.
inline constexpr std::uint64_t IPU21_STANDARD_MEMORY_ELEMENT = 16'384;
inline constexpr std::uint64_t IPU21_INTERLEAVED_MEMORY_ELEMENT = 32'768;

struct AllocationRequirement {
  // Bytes kernels may touch past the end of the shard.
  std::uint64_t access_tail = 0;
  // Some operator needs the value in memory elements of its own.
  bool distinct_element = false;

  friend bool operator==(const AllocationRequirement&, const AllocationRequirement&) = default;
};
std::ostream& operator<<(std::ostream& os, const AllocationRequirement& requirement);

using AllocationRequirements = std::map<MidValueId, AllocationRequirement>;

// The largest access tail and any memory-element separation each value needs
// from the operator and conversion plans of `operations`.
[[nodiscard]] AllocationRequirements allocation_requirements(
    std::span<const mid::MidOperation> operations);

// The shard plus its access tail, rounded up to whole memory elements when
// the value must have its own; saturating.
[[nodiscard]] MemoryUsage allocation_memory(const mid::TensorType& tensor,
                                            const AllocationRequirement& requirement);

// `allocation_memory` of value `id`, with the default requirement if the map
// has none. `id` must name one of `values`.
[[nodiscard]] MemoryUsage value_allocation(MidValueId id, std::span<const mid::MidValue> values,
                                           const AllocationRequirements& requirements);

// The largest standard part of the allocations of `ids`; 0 for none.
[[nodiscard]] std::uint64_t maximum_standard_allocation(const std::set<MidValueId>& ids,
                                                        std::span<const mid::MidValue> values,
                                                        const AllocationRequirements& requirements);

// The peaks of running `operations` in order, starting with `initial` live.
// A value is freed after its last use; `outputs` are never freed.
[[nodiscard]] MemoryPeaks region_peak_memory(std::span<const MidValueId> initial,
                                             std::span<const mid::MidOperation> operations,
                                             std::span<const MidValueId> outputs,
                                             std::span<const mid::MidValue> values);

}  // namespace orvik::codegen::estimate
