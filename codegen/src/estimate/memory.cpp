/*
 * Tallies data memory in two classes, standard and IPU21 interleaved, with saturating arithmetic,
 * and checks the tallies against the IPU21 capacities. MemoryUsage holds the demand at one point.
 * MemoryPeaks folds a sequence of such points through observe, keeping per-class, total and
 * largest-allocation maxima, and after each call it works out again whether the largest standard
 * allocation still fits in one contiguous region. The stream operators print each structure's
 * fields.
 */
#include "orvik/codegen/estimate/memory.hpp"

#include <algorithm>
#include <ostream>

#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {

std::uint64_t MemoryUsage::total() const noexcept { return sat_add(standard, interleaved); }

MemoryUsage MemoryUsage::saturating_add(const MemoryUsage& other) const noexcept {
  return {sat_add(standard, other.standard), sat_add(interleaved, other.interleaved)};
}

void MemoryUsage::add_class(MemoryClass memory_class, std::uint64_t bytes) noexcept {
  // Every class other than Ipu21Interleaved is counted as standard.
  std::uint64_t& field = memory_class == MemoryClass::Ipu21Interleaved ? interleaved : standard;
  field = sat_add(field, bytes);
}

bool MemoryUsage::fits_ipu21() const noexcept {
  // Interleaved bytes have their own limit, and both classes together must also fit the whole data
  // capacity.
  return interleaved <= IPU21_INTERLEAVED_CAPACITY && total() <= IPU21_DATA_CAPACITY;
}

std::ostream& operator<<(std::ostream& os, const MemoryUsage& usage) {
  return os << "MemoryUsage { standard: " << usage.standard
            << ", interleaved: " << usage.interleaved << " }";
}

std::ostream& operator<<(std::ostream& os, const MemoryEstimate& estimate) {
  return os << "MemoryEstimate { live: " << estimate.live << ", temporary: " << estimate.temporary
            << ", peak: " << estimate.peak << " }";
}

void MemoryPeaks::observe(const MemoryUsage& usage,
                          std::uint64_t largest_standard_allocation) noexcept {
  standard = std::max(standard, usage.standard);
  interleaved = std::max(interleaved, usage.interleaved);
  // Tracked apart from the per-class peaks: observations {standard 10, interleaved 0} and {0, 10}
  // give a total peak of 10, while the class peaks sum to 20.
  total = std::max(total, usage.total());
  maximum_standard_allocation = std::max(maximum_standard_allocation, largest_standard_allocation);

  // One standard allocation lies wholly in the standard-only region or wholly
  // in the part of the interleaved region above the interleaved data.
  const std::uint64_t interleaved_boundary = sat_align_up(interleaved, IPU21_INTERLEAVED_GRANULE);
  const std::uint64_t upper_standard = sat_sub(IPU21_INTERLEAVED_CAPACITY, interleaved_boundary);
  const std::uint64_t contiguous_capacity = std::max(IPU21_STANDARD_ONLY_CAPACITY, upper_standard);
  // Zero when the largest standard allocation fits the larger of the two regions; otherwise the
  // number of bytes by which it exceeds that region.
  standard_contiguous_overflow = sat_sub(maximum_standard_allocation, contiguous_capacity);
}

bool MemoryPeaks::fits_ipu21() const noexcept {
  return interleaved <= IPU21_INTERLEAVED_CAPACITY && total <= IPU21_DATA_CAPACITY &&
         standard_contiguous_overflow == 0;
}

// Pairs class peaks that may come from different observations, so its total can exceed the total
// peak.
MemoryUsage MemoryPeaks::conservative_usage() const noexcept { return {standard, interleaved}; }

std::ostream& operator<<(std::ostream& os, const MemoryPeaks& peaks) {
  return os << "MemoryPeaks { standard: " << peaks.standard
            << ", interleaved: " << peaks.interleaved << ", total: " << peaks.total
            << ", maximum_standard_allocation: " << peaks.maximum_standard_allocation
            << ", standard_contiguous_overflow: " << peaks.standard_contiguous_overflow << " }";
}

}  // namespace orvik::codegen::estimate
