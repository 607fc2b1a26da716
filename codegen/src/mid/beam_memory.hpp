#pragma once
// The memory walk of a beam branch kept as a history of the walk's state
// before every operation, shared by the branches that descend from it. A
// successor walks again only from the first operation whose values its own
// operations change (a raised access tail, a separated memory element), not
// from the start; the peaks are exactly those of a whole walk.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "orvik/codegen/estimate/allocation.hpp"
#include "orvik/codegen/estimate/memory.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"

namespace orvik::codegen::mid::detail {

// The walk before one operation: what is live, with the allocation and its
// requirement for each live value, and the peaks so far.
struct WalkState {
  std::set<MidValueId> live_values;
  estimate::MemoryUsage live;
  estimate::MemoryPeaks peaks;
  std::map<MidValueId, estimate::AllocationRequirement> requirements;
  std::map<MidValueId, estimate::MemoryUsage> allocations;
};

struct WalkNode {
  // The state before operation `position`; the last node of a branch stands
  // after all its operations.
  std::size_t position;
  WalkState state;
  std::shared_ptr<const WalkNode> previous;
};
using WalkHistory = std::shared_ptr<const WalkNode>;

struct Walk {
  // As region_peak_memory gives them.
  estimate::MemoryPeaks peaks;
  WalkHistory history;
};

// The whole walk of `operations` from `initial`, holding `live` to the end.
[[nodiscard]] Walk walk_from_start(std::span<const MidValueId> initial,
                                   std::span<const MidOperation> operations,
                                   std::span<const MidValueId> live,
                                   std::span<const MidValue> values);

// The operations of a branch from position `first_operation` on and the
// values from id `first_value` on, for the walks that must go back before
// its newest operations.
struct BranchTail {
  std::size_t first_operation = 0, first_value = 0;
  std::vector<MidOperation> operations;
  std::vector<MidValue> values;
};

// The walk of a branch made of its parent's operations (walked in `parent`)
// followed by `added`, whose values `added_values` start at
// `first_new_value`. `retargeted` says whether the new operations decided the
// layout of an open input, which changes that input from the start. `tail`
// gives the branch from a position on when the walk must start before
// `added`, or the whole branch for no position.
[[nodiscard]] Walk walk_extension(
    const WalkHistory& parent, std::span<const MidValueId> initial,
    std::span<const MidOperation> added, std::span<const MidValueId> live,
    std::span<const MidValue> added_values, std::size_t first_new_value, bool retargeted,
    const std::function<BranchTail(std::optional<std::size_t>)>& tail);

}  // namespace orvik::codegen::mid::detail
