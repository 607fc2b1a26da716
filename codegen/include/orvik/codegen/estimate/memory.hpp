#pragma once
// Per-tile memory quantities split by memory class, and the coupled capacity
// model of IPU21 tile data memory: the interleaved region can also hold
// standard data, so the classes are not checked against separate budgets.

#include <cstdint>
#include <iosfwd>

#include "orvik/codegen/mid/tensor_type.hpp"

namespace orvik::codegen::estimate {

using mid::MemoryClass;

// Bytes of the interleaved region of one tile.
inline constexpr std::uint64_t IPU21_INTERLEAVED_CAPACITY = 425'984;
// Bytes below the interleaved region that only standard data uses.
inline constexpr std::uint64_t IPU21_STANDARD_ONLY_CAPACITY = 162'080;
// All data memory of one tile.
inline constexpr std::uint64_t IPU21_DATA_CAPACITY =
    IPU21_INTERLEAVED_CAPACITY + IPU21_STANDARD_ONLY_CAPACITY;
// Interleaved data is counted in whole granules from the start of its region.
inline constexpr std::uint64_t IPU21_INTERLEAVED_GRANULE = 32'768;

// Bytes per tile in each memory class; sums saturate.
struct MemoryUsage {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;

  [[nodiscard]] std::uint64_t total() const noexcept;
  [[nodiscard]] MemoryUsage saturating_add(const MemoryUsage& other) const noexcept;
  void add_class(MemoryClass memory_class, std::uint64_t bytes) noexcept;
  // The interleaved part fits its region and the whole fits the tile.
  [[nodiscard]] bool fits_ipu21() const noexcept;

  friend bool operator==(const MemoryUsage&, const MemoryUsage&) = default;
};
std::ostream& operator<<(std::ostream& os, const MemoryUsage& usage);

struct MemoryEstimate {
  // The values the operation holds: its operands and result.
  MemoryUsage live;
  // Scratch needed only while it runs.
  MemoryUsage temporary;
  // The most it needs at any moment.
  MemoryUsage peak;

  friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};
std::ostream& operator<<(std::ostream& os, const MemoryEstimate& estimate);

// Running peaks over the moments of a region's execution.
struct MemoryPeaks {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  // Largest simultaneous sum of both classes, not the sum of the class peaks.
  std::uint64_t total = 0;
  std::uint64_t maximum_standard_allocation = 0;
  // Bytes by which the largest standard allocation exceeds the largest
  // contiguous standard block the interleaved peak leaves free.
  std::uint64_t standard_contiguous_overflow = 0;

  // Folds one moment into the peaks. The overflow is computed from running
  // peaks that may come from different moments, so it never underestimates.
  void observe(const MemoryUsage& usage, std::uint64_t maximum_standard_allocation) noexcept;
  [[nodiscard]] bool fits_ipu21() const noexcept;
  // The two class peaks as one usage; may overstate the simultaneous total.
  [[nodiscard]] MemoryUsage conservative_usage() const noexcept;

  friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};
std::ostream& operator<<(std::ostream& os, const MemoryPeaks& peaks);

}  // namespace orvik::codegen::estimate
