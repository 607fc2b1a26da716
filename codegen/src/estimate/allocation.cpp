/*
 * Estimates per-value allocation sizes and the peak memory of a region of mid operations.
 * allocation_requirements scans operator and conversion plans to find, for each value, the largest
 * access tail requested and whether a memory relation requires distinct elements.
 * allocation_memory turns a tensor and its requirement into bytes in the tensor's memory class.
 * region_peak_memory replays the operations in order with use counts: it tracks the live set and
 * records peaks at the start, while each operation runs, and at the end, caching each value's size
 * for the walk.
 */
#include "orvik/codegen/estimate/allocation.hpp"

#include <algorithm>
#include <ostream>

#include "orvik/codegen/estimate/shard.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"

namespace orvik::codegen::estimate {
namespace {

// Keeps the largest tail any user asks for: requests of 16 and 64 bytes leave 64.
void raise_tail(AllocationRequirements& requirements, MidValueId id, std::uint64_t bytes) {
  std::uint64_t& tail = requirements[id].access_tail;
  tail = std::max(tail, bytes);
}

// Frees per memory class, clamping at zero instead of wrapping.
MemoryUsage subtract(const MemoryUsage& from, const MemoryUsage& amount) {
  return {sat_sub(from.standard, amount.standard), sat_sub(from.interleaved, amount.interleaved)};
}

// Allocations of one liveness walk, each computed once: sizing a shard pads
// its shape, which visits every tile of its layout.
class AllocationCache {
 public:
  AllocationCache(std::span<const mid::MidValue> values, const AllocationRequirements& requirements)
      : values_(values), requirements_(requirements) {}

  // Sizes a value on its first request only. The returned reference stays valid across later
  // insertions because std::map nodes do not move.
  const MemoryUsage& operator()(MidValueId id) {
    auto found = cache_.find(id);
    if (found == cache_.end())
      found = cache_.emplace(id, value_allocation(id, values_, requirements_)).first;
    return found->second;
  }

  // The largest single standard-class allocation among `ids`, or 0 for an empty set.
  std::uint64_t maximum_standard(const std::set<MidValueId>& ids) {
    std::uint64_t maximum = 0;
    for (MidValueId id : ids) maximum = std::max(maximum, (*this)(id).standard);
    return maximum;
  }

 private:
  std::span<const mid::MidValue> values_;
  const AllocationRequirements& requirements_;
  std::map<MidValueId, MemoryUsage> cache_;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const AllocationRequirement& requirement) {
  return os << "AllocationRequirement { access_tail: " << requirement.access_tail
            << ", distinct_element: " << (requirement.distinct_element ? "true" : "false") << " }";
}

AllocationRequirements allocation_requirements(std::span<const mid::MidOperation> operations) {
  AllocationRequirements requirements;
  for (const mid::MidOperation& operation : operations) {
    if (const auto& plan = operation.operator_plan) {
      const auto& inputs = plan->requirements.inputs;
      // Inputs and plan requirements are paired by position up to the shorter list; only the first
      // result receives the output tail.
      const std::size_t paired = std::min(operation.inputs.size(), inputs.size());
      for (std::size_t i = 0; i < paired; ++i)
        raise_tail(requirements, operation.inputs[i], inputs[i].access_tail_bytes);
      if (!operation.results.empty())
        raise_tail(requirements, operation.results[0], plan->requirements.output.access_tail_bytes);
      for (const mid::MemoryRelation& relation : plan->requirements.memory_relations) {
        // Every memory relation is read as DistinctElements and marks each operand it names. An
        // input index past the operation's inputs is ignored, and any non-input operand marks the
        // first result.
        const auto& operands =
            std::get<mid::MemoryRelation::DistinctElements>(relation.variant).operands;
        for (const mid::MemoryOperand& operand : operands) {
          if (const auto* input = operand.get_if<mid::MemoryOperand::Input>()) {
            if (input->index < operation.inputs.size())
              requirements[operation.inputs[input->index]].distinct_element = true;
          } else if (!operation.results.empty()) {
            requirements[operation.results[0]].distinct_element = true;
          }
        }
      }
    }
    // A conversion's requirements apply to its first input and first result only.
    if (const auto& plan = operation.conversion_plan) {
      if (!operation.inputs.empty())
        raise_tail(requirements, operation.inputs[0], plan->input.access_tail_bytes);
      if (!operation.results.empty())
        raise_tail(requirements, operation.results[0], plan->output.access_tail_bytes);
    }
  }
  return requirements;
}

MemoryUsage allocation_memory(const mid::TensorType& tensor,
                              const AllocationRequirement& requirement) {
  const mid::MemoryClass memory_class = tensor.format.layout.memory_class;
  // The largest shard plus the tail the value's users read past its end. When distinct elements
  // are required, this total is rounded up to a whole memory element of the tensor's class.
  std::uint64_t bytes = sat_add(maximum_shard_bytes(tensor), requirement.access_tail);
  if (requirement.distinct_element) {
    // A saturated size stays saturated rather than wrapping to a small one.
    bytes = sat_align_up(bytes, memory_class == mid::MemoryClass::Ipu21Interleaved
                                    ? IPU21_INTERLEAVED_MEMORY_ELEMENT
                                    : IPU21_STANDARD_MEMORY_ELEMENT);
  }
  MemoryUsage usage;
  usage.add_class(memory_class, bytes);
  return usage;
}

MemoryUsage value_allocation(MidValueId id, std::span<const mid::MidValue> values,
                             const AllocationRequirements& requirements) {
  ORVIK_ASSERT(id.index() < values.size());
  // A value that no plan mentions is sized with a default requirement.
  const auto found = requirements.find(id);
  return allocation_memory(values[id.index()].tensor_type,
                           found == requirements.end() ? AllocationRequirement{} : found->second);
}

// The same maximum as AllocationCache::maximum_standard, but recomputed on every call.
std::uint64_t maximum_standard_allocation(const std::set<MidValueId>& ids,
                                          std::span<const mid::MidValue> values,
                                          const AllocationRequirements& requirements) {
  std::uint64_t maximum = 0;
  for (MidValueId id : ids)
    maximum = std::max(maximum, value_allocation(id, values, requirements).standard);
  return maximum;
}

MemoryPeaks region_peak_memory(std::span<const MidValueId> initial,
                               std::span<const mid::MidOperation> operations,
                               std::span<const MidValueId> outputs,
                               std::span<const mid::MidValue> values) {
  const AllocationRequirements requirements = allocation_requirements(operations);
  AllocationCache allocation(values, requirements);

  // Each occurrence of a value as an operation input counts one use, and each region output one
  // more. Outputs therefore never reach zero and stay live to the end.
  std::map<MidValueId, std::uint64_t> uses;
  for (const mid::MidOperation& operation : operations)
    for (MidValueId input : operation.inputs) ++uses[input];
  for (MidValueId output : outputs) ++uses[output];

  std::set<MidValueId> live_values;
  MemoryUsage live;
  // A value listed twice in `initial` is counted once.
  for (MidValueId id : initial) {
    if (live_values.insert(id).second) live = live.saturating_add(allocation(id));
  }

  MemoryPeaks peaks;
  peaks.observe(live, allocation.maximum_standard(live_values));
  for (const mid::MidOperation& operation : operations) {
    // While it runs: everything live, its scratch and its new results.
    MemoryUsage during = live.saturating_add(operation.memory.temporary);
    std::uint64_t largest_standard = allocation.maximum_standard(live_values);
    for (MidValueId result : operation.results) {
      if (live_values.contains(result)) continue;
      const MemoryUsage& bytes = allocation(result);
      during = during.saturating_add(bytes);
      largest_standard = std::max(largest_standard, bytes.standard);
    }
    peaks.observe(during, largest_standard);

    // Afterwards: inputs past their last use are freed; results somebody
    // still reads become live.
    for (MidValueId input : operation.inputs) {
      const auto count = uses.find(input);
      if (count == uses.end()) continue;
      if (count->second > 0) --count->second;
      if (count->second == 0 && live_values.erase(input) > 0)
        live = subtract(live, allocation(input));
    }
    // A result with no remaining readers was only counted during its operation and never becomes
    // live.
    for (MidValueId result : operation.results) {
      const auto count = uses.find(result);
      if (count == uses.end() || count->second == 0) continue;
      if (live_values.insert(result).second) live = live.saturating_add(allocation(result));
    }
  }
  // The final observation covers what stays live after the last operation, namely the region
  // outputs and unread initial values.
  peaks.observe(live, allocation.maximum_standard(live_values));
  return peaks;
}

}  // namespace orvik::codegen::estimate
