/*
 * Checks the memory accounting. MemoryUsage keeps standard and interleaved byte counts with
 * saturating sums and a fit test. MemoryPeaks keeps running per-class peaks, the peak of their
 * sum, the largest standard allocation and how far that allocation overflows the contiguous room
 * left beside interleaved data.
 */
#include <gtest/gtest.h>

#include "orvik/codegen/estimate.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {
namespace {

TEST(MemoryUsage, ClassesAddSaturating) {
  MemoryUsage usage;
  usage.add_class(MemoryClass::Ipu21Standard, 10);
  usage.add_class(MemoryClass::Ipu21Interleaved, 20);
  usage.add_class(MemoryClass::Ipu21Interleaved, 5);
  EXPECT_EQ(usage, (MemoryUsage{10, 25}));
  EXPECT_EQ(usage.total(), 35u);
  // Addition is per class, and SATURATED absorbs whatever is added to it.
  EXPECT_EQ(usage.saturating_add({SATURATED, 1}), (MemoryUsage{SATURATED, 26}));
  EXPECT_EQ((MemoryUsage{SATURATED, SATURATED}).total(), SATURATED);
  usage.add_class(MemoryClass::Ipu21Standard, SATURATED);
  EXPECT_EQ(usage.standard, SATURATED);
}

TEST(MemoryUsage, FitsTheCoupledCapacity) {
  struct Case {
    MemoryUsage usage;
    bool fits;
  };
  // The cases pin the bounds: 588,064 bytes in all, at most 425,984 of them interleaved. 162,080 +
  // 425,984 and 500,000 + 88,064 both reach 588,064 exactly, and double the total fails.
  const Case cases[] = {
      {{0, 0}, true},
      {{588'064, 0}, true},
      {{588'065, 0}, false},
      {{0, 425'984}, true},
      {{0, 425'985}, false},
      {{162'080, 425'984}, true},
      {{162'081, 425'984}, false},
      // Standard data may use the interleaved region.
      {{500'000, 88'064}, true},
      {{500'000, 88'065}, false},
      {{1'176'128, 0}, false},
      {{SATURATED, SATURATED}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.usage.fits_ipu21(), c.fits) << c.usage;
}

TEST(MemoryPeaks, TotalIsThePeakOfSimultaneousSums) {
  MemoryPeaks peaks;
  peaks.observe({300'000, 0}, 0);
  peaks.observe({0, 400'000}, 0);
  EXPECT_EQ(peaks.standard, 300'000u);
  EXPECT_EQ(peaks.interleaved, 400'000u);
  // The two observations are different moments, so the total is max(300,000, 400,000) rather than
  // their sum; fits_ipu21 holds even though the class peaks add to 700,000.
  EXPECT_EQ(peaks.total, 400'000u);
  EXPECT_EQ(peaks.conservative_usage(), (MemoryUsage{300'000, 400'000}));
  EXPECT_TRUE(peaks.fits_ipu21());
}

TEST(MemoryPeaks, LargestStandardAllocationMustFindAContiguousPlace) {
  struct Case {
    std::uint64_t interleaved;
    std::uint64_t allocation;
    std::uint64_t overflow;
  };
  // Worked numbers: one interleaved byte claims a 32,768-byte granule, leaving 425,984 − 32,768 =
  // 393,216, so a 400,000-byte allocation overflows by 6,784; with interleaved memory full or
  // saturated, the room is 162,080.
  const Case cases[] = {
      // One byte of interleaved data claims a whole granule: 393,216 bytes left.
      {1, 393'216, 0}, {1, 400'000, 6'784}, {425'984, 162'080, 0},   {425'984, 162'081, 1},
      {0, 425'984, 0}, {0, 425'985, 1},     {SATURATED, 162'081, 1},
  };
  for (const Case& c : cases) {
    MemoryPeaks peaks;
    peaks.observe({0, c.interleaved}, c.allocation);
    EXPECT_EQ(peaks.maximum_standard_allocation, c.allocation);
    EXPECT_EQ(peaks.standard_contiguous_overflow, c.overflow)
        << c.interleaved << ' ' << c.allocation;
    // Beyond 425,984 interleaved bytes the fit fails anyway, so only in-range cases tie it to the
    // overflow.
    if (c.interleaved <= 425'984) {
      EXPECT_EQ(peaks.fits_ipu21(), c.overflow == 0);
    }
  }
}

TEST(MemoryPeaks, OverflowUsesRunningPeaksFromDifferentMoments) {
  MemoryPeaks peaks;
  peaks.observe({400'000, 0}, 400'000);
  EXPECT_TRUE(peaks.fits_ipu21());
  // A later moment with interleaved data shrinks the room the earlier
  // allocation had; the bound stays conservative.
  peaks.observe({0, 1}, 0);
  // The first moment's 400,000 allocation is measured against the 393,216 bytes left by the second
  // moment's single interleaved byte.
  EXPECT_EQ(peaks.standard_contiguous_overflow, 6'784u);
  EXPECT_FALSE(peaks.fits_ipu21());
}

TEST(MemoryPeaks, SaturatedInputsGiveSaturatedPeaksThatDoNotFit) {
  MemoryPeaks peaks;
  peaks.observe({SATURATED, SATURATED}, SATURATED);
  EXPECT_EQ(peaks.standard, SATURATED);
  EXPECT_EQ(peaks.interleaved, SATURATED);
  EXPECT_EQ(peaks.total, SATURATED);
  // The room for the allocation is 162,080, so the overflow is SATURATED minus that rather than
  // SATURATED itself.
  EXPECT_EQ(peaks.standard_contiguous_overflow, SATURATED - 162'080);
  EXPECT_FALSE(peaks.fits_ipu21());
}

}  // namespace
}  // namespace orvik::codegen::estimate
