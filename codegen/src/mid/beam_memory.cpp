#include "mid/beam_memory.hpp"

#include <algorithm>
#include <optional>

#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"

namespace orvik::codegen::mid::detail {
namespace {

using estimate::AllocationRequirement;
using estimate::AllocationRequirements;
using estimate::MemoryUsage;

AllocationRequirement merged(const AllocationRequirement& a, const AllocationRequirement& b) {
  return {std::max(a.access_tail, b.access_tail), a.distinct_element || b.distinct_element};
}

std::uint64_t maximum_standard(const WalkState& state) {
  std::uint64_t maximum = 0;
  for (const auto& [id, usage] : state.allocations) maximum = std::max(maximum, usage.standard);
  return maximum;
}

// Part of a branch: its operations from position `first_operation` on, and
// the values they produce, from id `first_value` on.
struct Stretch {
  std::span<const MidOperation> operations;
  std::size_t first_operation = 0;
  std::span<const MidValue> values;
  std::size_t first_value = 0;

  const MidValue& value(MidValueId id) const {
    ORVIK_ASSERT(id.index() >= first_value && id.index() - first_value < values.size());
    return values[id.index() - first_value];
  }
};

// Walks the operations of `stretch` on `state`, recording the state before
// each later operation and after the last. `requirement_of` gives the
// requirement of a value that becomes live.
template <class RequirementOf>
Walk walk(WalkHistory history, WalkState state, const Stretch& stretch,
          std::span<const MidValueId> live, RequirementOf requirement_of) {
  const std::span<const MidOperation> operations = stretch.operations;
  std::map<MidValueId, std::uint64_t> uses;
  for (const MidOperation& operation : operations)
    for (MidValueId input : operation.inputs) ++uses[input];
  for (MidValueId id : live) ++uses[id];

  auto allocation_of = [&](MidValueId id) {
    return estimate::allocation_memory(stretch.value(id).tensor_type, requirement_of(id));
  };

  for (std::size_t j = 0; j < operations.size(); ++j) {
    const MidOperation& operation = operations[j];
    // While it runs: everything live, its scratch and its new results.
    MemoryUsage during = state.live.saturating_add(operation.memory.temporary);
    std::uint64_t largest_standard = maximum_standard(state);
    for (MidValueId result : operation.results) {
      if (state.live_values.contains(result)) continue;
      const MemoryUsage bytes = allocation_of(result);
      during = during.saturating_add(bytes);
      largest_standard = std::max(largest_standard, bytes.standard);
    }
    state.peaks.observe(during, largest_standard);

    // Afterwards: inputs past their last use are freed; results somebody
    // still reads become live.
    for (MidValueId input : operation.inputs) {
      const auto count = uses.find(input);
      if (count == uses.end()) continue;
      if (count->second > 0) --count->second;
      if (count->second == 0 && state.live_values.erase(input) > 0) {
        const MemoryUsage& bytes = state.allocations.at(input);
        state.live = {sat_sub(state.live.standard, bytes.standard),
                      sat_sub(state.live.interleaved, bytes.interleaved)};
        state.allocations.erase(input);
        state.requirements.erase(input);
      }
    }
    for (MidValueId result : operation.results) {
      const auto count = uses.find(result);
      if (count == uses.end() || count->second == 0) continue;
      if (!state.live_values.insert(result).second) continue;
      const AllocationRequirement requirement = requirement_of(result);
      const MemoryUsage bytes =
          estimate::allocation_memory(stretch.value(result).tensor_type, requirement);
      state.live = state.live.saturating_add(bytes);
      state.allocations[result] = bytes;
      state.requirements[result] = requirement;
    }
    history = std::make_shared<const WalkNode>(
        WalkNode{stretch.first_operation + j + 1, state, std::move(history)});
  }
  estimate::MemoryPeaks peaks = state.peaks;
  peaks.observe(state.live, maximum_standard(state));
  return {peaks, std::move(history)};
}

// Where the walk must start again: the position of the operation that
// produced the first value whose allocation the new operations change, the
// branch's operation count if none does, or nothing if the whole walk is
// needed (a changed initial value, or a read of a value no longer live).
std::optional<std::size_t> restart_position(const WalkNode& parent,
                                            std::span<const MidOperation> added,
                                            std::span<const MidValueId> live,
                                            std::size_t first_new_value) {
  const WalkState& end = parent.state;
  auto is_new = [&](MidValueId id) { return id.index() >= first_new_value; };
  std::set<MidValueId> read;
  for (const MidOperation& operation : added) {
    for (MidValueId input : operation.inputs) {
      if (!is_new(input) && !end.live_values.contains(input)) return std::nullopt;
      read.insert(input);
    }
  }
  for (MidValueId id : live) {
    if (!is_new(id) && !end.live_values.contains(id)) return std::nullopt;
    read.insert(id);
  }
  // A value the parent held only for later readers must still be read.
  for (MidValueId id : end.live_values)
    if (!read.contains(id)) return std::nullopt;

  std::set<MidValueId> changed;
  for (const auto& [id, requirement] : estimate::allocation_requirements(added)) {
    if (is_new(id)) continue;
    const auto old = end.requirements.find(id);
    if (old == end.requirements.end()) return std::nullopt;
    if (merged(old->second, requirement) != old->second) changed.insert(id);
  }
  // A value live at the end has been live since the operation that produced
  // it: the walk goes back until the first state holding none of them.
  std::size_t position = parent.position;
  for (const WalkNode* node = &parent; node != nullptr && !changed.empty();
       node = node->previous.get()) {
    std::erase_if(changed, [&](MidValueId id) { return !node->state.live_values.contains(id); });
    if (changed.empty()) break;
    // Still live before the first operation: an initial value.
    if (node->position == 0) return std::nullopt;
    position = node->position - 1;
  }
  return position;
}

}  // namespace

Walk walk_from_start(std::span<const MidValueId> initial, std::span<const MidOperation> operations,
                     std::span<const MidValueId> live, std::span<const MidValue> values) {
  const AllocationRequirements requirements = estimate::allocation_requirements(operations);
  auto requirement_of = [&](MidValueId id) {
    const auto found = requirements.find(id);
    return found == requirements.end() ? AllocationRequirement{} : found->second;
  };
  WalkState state;
  for (MidValueId id : initial) {
    if (!state.live_values.insert(id).second) continue;
    ORVIK_ASSERT(id.index() < values.size());
    const AllocationRequirement requirement = requirement_of(id);
    const MemoryUsage bytes =
        estimate::allocation_memory(values[id.index()].tensor_type, requirement);
    state.live = state.live.saturating_add(bytes);
    state.allocations[id] = bytes;
    state.requirements[id] = requirement;
  }
  state.peaks.observe(state.live, maximum_standard(state));
  auto history = std::make_shared<const WalkNode>(WalkNode{0, state, nullptr});
  return walk(std::move(history), std::move(state), Stretch{operations, 0, values, 0}, live,
              requirement_of);
}

Walk walk_extension(const WalkHistory& parent, std::span<const MidValueId> initial,
                    std::span<const MidOperation> added, std::span<const MidValueId> live,
                    std::span<const MidValue> added_values, std::size_t first_new_value,
                    bool retargeted,
                    const std::function<BranchTail(std::optional<std::size_t>)>& tail) {
  const std::size_t parent_count = parent->position;
  std::optional<std::size_t> restart;
  if (!retargeted) restart = restart_position(*parent, added, live, first_new_value);
  if (restart && *restart == parent_count) {
    // Only the new operations are walked, on the parent's last state.
    const AllocationRequirements later = estimate::allocation_requirements(added);
    auto requirement_of = [&](MidValueId id) {
      const auto found = later.find(id);
      return found == later.end() ? AllocationRequirement{} : found->second;
    };
    return walk(parent, parent->state, Stretch{added, parent_count, added_values, first_new_value},
                live, requirement_of);
  }

  const BranchTail branch = tail(restart);
  if (!restart) return walk_from_start(initial, branch.operations, live, branch.values);
  ORVIK_ASSERT(branch.first_operation <= *restart);
  const auto operations = std::span(branch.operations).subspan(*restart - branch.first_operation);
  // Values live at the restart keep their requirements; every later value
  // is touched only by the operations walked again.
  const AllocationRequirements later = estimate::allocation_requirements(operations);
  auto requirement_of = [&](MidValueId id) {
    const auto found = later.find(id);
    return found == later.end() ? AllocationRequirement{} : found->second;
  };
  // The history up to the restart is shared; its last node is the base.
  WalkHistory base = parent;
  while (base != nullptr && base->position > *restart) base = base->previous;
  ORVIK_ASSERT(base != nullptr && base->position == *restart);
  WalkState state = base->state;
  return walk(std::move(base), std::move(state),
              Stretch{operations, *restart, branch.values, branch.first_value}, live,
              requirement_of);
}

}  // namespace orvik::codegen::mid::detail
