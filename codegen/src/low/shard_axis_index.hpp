#pragma once
// Finds the canonical shards of a value that can hold a given range without
// testing every shard: the shards are grouped by their real range on one
// axis, and the partitions of one axis are disjoint, so a binary search
// finds the few groups that can matter. Answers are the same as a walk over
// the whole list in list order; where the ranges are not disjoint the index
// declines and the caller walks.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvik/codegen/low/state.hpp"

namespace orvik::codegen::low::detail {

class ShardAxisIndex {
 public:
  // Groups `shards` by their real range [start, logical_end) on extent
  // position `axis`; shards without real elements there are left out, since
  // they hold no range and meet none.
  ShardAxisIndex(const LoweringState& state, std::span<const LowShardId> shards, std::size_t axis) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> by_range;
    for (std::size_t position = 0; position < shards.size(); ++position) {
      const LowShard& shard = state.shard(shards[position]);
      if (axis >= shard.extents.size()) return;
      const ShardExtent& e = shard.extents[axis];
      if (e.start < e.logical_end)
        by_range[{e.start, e.logical_end}].push_back(static_cast<std::uint32_t>(position));
    }
    for (auto& [range, positions] : by_range) {
      if (!groups_.empty() && groups_.back().end > range.first) return;  // overlapping
      groups_.push_back({range.first, range.second, std::move(positions)});
    }
    usable_ = true;
  }

  [[nodiscard]] bool usable() const noexcept { return usable_; }
  [[nodiscard]] std::size_t groups() const noexcept { return groups_.size(); }

  // Positions, ascending, of the shards whose range contains `x`.
  [[nodiscard]] std::span<const std::uint32_t> containing(std::uint32_t x) const {
    auto after = std::upper_bound(groups_.begin(), groups_.end(), x,
                                  [](std::uint32_t v, const Group& g) { return v < g.start; });
    if (after == groups_.begin()) return {};
    const Group& group = *std::prev(after);
    if (x >= group.end) return {};
    return group.positions;
  }

  // Positions, ascending, of the shards whose range meets [lo, hi).
  [[nodiscard]] std::vector<std::uint32_t> overlapping(std::uint32_t lo, std::uint32_t hi) const {
    std::vector<std::uint32_t> positions;
    auto first = std::upper_bound(groups_.begin(), groups_.end(), lo,
                                  [](std::uint32_t v, const Group& g) { return v < g.end; });
    for (auto it = first; it != groups_.end() && it->start < hi; ++it)
      positions.insert(positions.end(), it->positions.begin(), it->positions.end());
    std::sort(positions.begin(), positions.end());
    return positions;
  }

 private:
  struct Group {
    std::uint32_t start;
    std::uint32_t end;
    std::vector<std::uint32_t> positions;
  };
  std::vector<Group> groups_;
  bool usable_ = false;
};

}  // namespace orvik::codegen::low::detail
