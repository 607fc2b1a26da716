#pragma once
// The allocator of one tile and one memory class: best fit over a list of
// free ranges, where storage whose last use lies before a new request's first
// use becomes free again.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvik/codegen/place/error.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::place {

// `value` rounded up to a multiple of `alignment` (0 counts as 1); Overflow
// if the alignment is not a power of two or the result exceeds 32 bits.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> align_up(std::uint32_t value,
                                                                    std::uint32_t alignment);

// The half-open byte range [base, limit).
struct FreeRange {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  ORVIK_FIELDS(FreeRange, base, limit)
};

class Arena {
 public:
  // Free ranges in ascending base order, not merged; the high-water mark
  // starts at the first range's base.
  explicit Arena(std::span<const FreeRange> ranges);

  // The start of `bytes` bytes aligned to `alignment`, live from event
  // `first` to event `last`, or nothing when no free range holds them.
  // Allocations whose last event lies before `first` are freed first (one
  // whose last event equals `first` stays live). The tightest fit wins, ties
  // going to the lowest start.
  [[nodiscard]] std::optional<std::uint32_t> allocate(std::uint32_t bytes, std::uint32_t alignment,
                                                      std::uint32_t first, std::uint32_t last);
  // Frees [base, limit), merging it with touching free ranges.
  void release(std::uint32_t base, std::uint32_t limit);
  // The highest end of any allocation, or the first range's base.
  [[nodiscard]] std::uint32_t maximum_cursor() const noexcept { return maximum_; }
  // In ascending base order.
  [[nodiscard]] const std::vector<FreeRange>& free_ranges() const noexcept { return free_; }

 private:
  struct Active {
    std::uint32_t last;
    // Allocation order: storage is freed in the order it was allocated.
    std::uint64_t sequence;
    std::uint32_t address;
    std::uint32_t bytes;
  };
  void insert_free(FreeRange range);

  std::vector<FreeRange> free_;
  // Ordered by last event, then allocation order, so that dead storage is a
  // prefix.
  std::vector<Active> active_;
  std::uint64_t next_sequence_ = 0;
  std::uint32_t maximum_ = 0;
};

}  // namespace orvik::codegen::place
