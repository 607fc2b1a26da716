/*
 * Hands out byte ranges inside fixed free ranges for buffers whose lifetimes are inclusive step
 * intervals, and reuses storage once a lifetime has ended. Each allocate call first returns every
 * active block whose last step comes before the new request's first step, then picks a best-fit
 * free range, splits it and records the block in active_. active_ is ordered by last step and then
 * by allocation sequence, so expired blocks always form a prefix. Requests must arrive with
 * nondecreasing first steps, because storage that has been freed is never withheld from a later
 * request.
 */
#include "orvik/codegen/place/arena.hpp"

#include <algorithm>
#include <bit>

#include "orvik/support/arith.hpp"

namespace orvik::codegen::place {

std::expected<std::uint32_t, PlacementError> align_up(std::uint32_t value,
                                                      std::uint32_t alignment) {
  // Alignment 0 is treated as 1, and a non-power-of-two alignment is reported as Overflow; for
  // example, value 13 with alignment 8 gives 16.
  if (alignment == 0) alignment = 1;
  if (!std::has_single_bit(alignment)) return std::unexpected(PlacementError::Overflow{});
  const auto aligned = checked_align_up_u32(value, alignment);
  if (!aligned) return std::unexpected(PlacementError::Overflow{});
  return *aligned;
}

Arena::Arena(std::span<const FreeRange> ranges) : free_(ranges.begin(), ranges.end()) {
  // maximum_ starts at the base of the first range as given and only grows with allocation ends.
  if (!free_.empty()) maximum_ = free_.front().base;
}

// Keeps the list ordered by base; a range goes after those with an equal
// base, as appending and sorting stably would put it.
void Arena::insert_free(FreeRange range) {
  const auto at = std::upper_bound(
      free_.begin(), free_.end(), range.base,
      [](std::uint32_t base, const FreeRange& other) { return base < other.base; });
  free_.insert(at, range);
}

std::optional<std::uint32_t> Arena::allocate(std::uint32_t bytes, std::uint32_t alignment,
                                             std::uint32_t first, std::uint32_t last) {
  // Dead storage is a prefix of the active list; free it in allocation order.
  const auto dead_end = std::find_if(active_.begin(), active_.end(),
                                     [&](const Active& a) { return a.last >= first; });
  if (dead_end != active_.begin()) {
    std::vector<Active> dead(active_.begin(), dead_end);
    active_.erase(active_.begin(), dead_end);
    // active_ is ordered by last step first, so sorting the expired blocks by sequence restores
    // their allocation order before they are released.
    std::sort(dead.begin(), dead.end(),
              [](const Active& a, const Active& b) { return a.sequence < b.sequence; });
    for (const Active& a : dead) release(a.address, a.address + a.bytes);
  }

  std::optional<std::size_t> chosen;
  std::uint32_t chosen_start = 0;
  std::uint32_t chosen_end = 0;
  std::uint32_t chosen_slack = 0;
  for (std::size_t i = 0; i < free_.size(); ++i) {
    const auto start = align_up(free_[i].base, alignment);
    if (!start) continue;
    const auto end = checked_add_u32(*start, bytes);
    if (!end || *end > free_[i].limit) continue;
    // Slack counts only the space left above the block: for 32 bytes at alignment 8, range [200,
    // 240) leaves 8 and beats [0, 100), which leaves 68.
    const std::uint32_t slack = free_[i].limit - *end;
    if (!chosen || slack < chosen_slack || (slack == chosen_slack && *start < chosen_start)) {
      chosen = i;
      chosen_start = *start;
      chosen_end = *end;
      chosen_slack = slack;
    }
  }
  if (!chosen) return std::nullopt;

  const FreeRange range = free_[*chosen];
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(*chosen));
  // The alignment padding below the start and the tail above the end go back to the free list as
  // separate ranges.
  if (range.base < chosen_start) insert_free({range.base, chosen_start});
  if (chosen_end < range.limit) insert_free({chosen_end, range.limit});

  const Active record{last, next_sequence_++, chosen_start, bytes};
  const auto at = std::upper_bound(
      active_.begin(), active_.end(), record, [](const Active& a, const Active& b) {
        return a.last != b.last ? a.last < b.last : a.sequence < b.sequence;
      });
  active_.insert(at, record);
  maximum_ = std::max(maximum_, chosen_end);
  return chosen_start;
}

void Arena::release(std::uint32_t base, std::uint32_t limit) {
  insert_free({base, limit});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < free_.size(); ++i) {
    if (kept > 0 && free_[kept - 1].limit == free_[i].base) {
      free_[kept - 1].limit = std::max(free_[kept - 1].limit, free_[i].limit);
    } else {
      free_[kept++] = free_[i];
    }
  }
  free_.resize(kept);
}

}  // namespace orvik::codegen::place
