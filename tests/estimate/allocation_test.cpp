/*
 * Checks how region memory is estimated. region_peak_memory walks a region's operations in order.
 * Each value counts from the moment it is initial or produced until its last read, and outputs
 * stay live to the end. Each operation's temporary usage is added while it runs, and the function
 * keeps peaks per memory class, the peak of their simultaneous total and the largest single
 * standard allocation. allocation_requirements gathers an access tail and a distinct-elements flag
 * per value from operator and conversion plans, and allocation_memory turns one value and its
 * requirement into bytes per class. The fixture's three single-tile values of 100, 200 and 300
 * bytes make each peak a plain sum.
 */
#include <gtest/gtest.h>

#include "orvik/codegen/estimate.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {
namespace {

using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidValue;
using mid::Precision;
using mid::TensorTiling;

// A value of `bytes` one-byte elements on one tile.
TensorType bytes_type(std::uint32_t bytes,
                      mid::MemoryClass memory_class = mid::MemoryClass::Ipu21Standard) {
  // One tile holds the whole value and each element takes one byte, so the value's size is exactly
  // `bytes`.
  mid::Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.memory_class = memory_class;
  return TensorType({bytes}, Precision::F8F143{0}, layout);
}

MidOperation op(std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                MemoryUsage temporary = {}) {
  // No operator or conversion plan is set, so values are sized by their plain bytes; `temporary`
  // is given as both the operation's scratch and its peak, over no live usage.
  return MidOperation{std::nullopt,
                      std::move(inputs),
                      std::move(results),
                      MidOperationKind::Operator{mid::MidOperator::Gelu{}},
                      std::nullopt,
                      std::nullopt,
                      0,
                      MemoryEstimate{{}, temporary, temporary}};
}

class RegionPeakMemory : public ::testing::Test {
 protected:
  // a: 100 bytes, b: 200, c: 300, all standard.
  std::vector<MidValue> values{{MidValueId{0}, bytes_type(100), graph::ValueId{0}},
                               {MidValueId{1}, bytes_type(200), graph::ValueId{1}},
                               {MidValueId{2}, bytes_type(300), graph::ValueId{2}}};
  const MidValueId a{0}, b{1}, c{2};
};

TEST_F(RegionPeakMemory, FreesValuesAfterTheirLastUse) {
  const MidOperation ops[] = {op({a}, {b}), op({b}, {c})};
  const MidValueId initial[] = {a};
  const MidValueId outputs[] = {c};
  // During the first operation a and b take 300 bytes; the second operation's 500 is the peak, and
  // c alone is the largest single allocation at 300.
  const MemoryPeaks peaks = region_peak_memory(initial, ops, outputs, values);
  // b and c are live together while the second operation runs; a is gone.
  EXPECT_EQ(peaks.standard, 500u);
  EXPECT_EQ(peaks.total, 500u);
  EXPECT_EQ(peaks.maximum_standard_allocation, 300u);
}

TEST_F(RegionPeakMemory, UnreadResultCountsOnlyDuringItsOperation) {
  // b is never read, so it is dropped after the first operation: that moment holds a and b (300),
  // and the second holds a, still needed, and c (400).
  const MidOperation ops[] = {op({a}, {b}), op({a}, {c})};
  const MidValueId initial[] = {a};
  const MidValueId outputs[] = {c};
  EXPECT_EQ(region_peak_memory(initial, ops, outputs, values).standard, 400u);
}

TEST_F(RegionPeakMemory, OutputsAreNeverFreed) {
  const MidOperation ops[] = {op({a}, {b}), op({b}, {c})};
  const MidValueId initial[] = {a};
  const MidValueId outputs[] = {a, c};
  // a stays live to the end: a + b + c while the second operation runs.
  EXPECT_EQ(region_peak_memory(initial, ops, outputs, values).standard, 600u);
}

TEST_F(RegionPeakMemory, InputReadTwiceIsFreedAfterBothReads) {
  // a appears twice in the initial list and twice among the first operation's inputs but is
  // counted once: 300 bytes, then 500; the 50-byte scratch lands in the interleaved class.
  const MidOperation ops[] = {op({a, a}, {b}, {0, 50}), op({b}, {c})};
  const MidValueId initial[] = {a, a};
  const MidValueId outputs[] = {c};
  const MemoryPeaks peaks = region_peak_memory(initial, ops, outputs, values);
  EXPECT_EQ(peaks.standard, 500u);
  // The first operation's scratch is interleaved.
  EXPECT_EQ(peaks.interleaved, 50u);
  // The total is the peak of per-moment sums: 300 + 50 = 350 while the first operation runs and
  // 500 during the second, so 500 rather than 550.
  EXPECT_EQ(peaks.total, 500u);
}

TEST_F(RegionPeakMemory, EmptyRegionObservesTheInitialValues) {
  const MidValueId initial[] = {a, b};
  // With no operations the initial values are observed once: 100 + 200 = 300, and the largest is
  // 200.
  const MemoryPeaks peaks = region_peak_memory(initial, {}, {}, values);
  EXPECT_EQ(peaks.standard, 300u);
  EXPECT_EQ(peaks.maximum_standard_allocation, 200u);
}

TEST_F(RegionPeakMemory, SizesValuesByWhatTheirPlansDemand) {
  // The kernel reads 28 bytes past a, and a and b must not share a memory
  // element: both take a whole standard element.
  const mid::TensorFormat format = bytes_type(1).format;
  MidOperation product = op({a}, {b});
  product.operator_plan =
      mid::OperatorPlan{mid::MidOperator::Gelu{}, mid::default_dispatch(mid::MidOperator::Gelu{}),
                        mid::OperatorRequirements{
                            {mid::OperandRequirement(format, 8).with_access_tail(28)},
                            mid::OperandRequirement(format, 8),
                            mid::OutputAliasing::Fresh{},
                            {mid::MemoryRelation::DistinctElements{
                                {mid::MemoryOperand::Output{}, mid::MemoryOperand::Input{0}}}}}};
  const MidOperation ops[] = {product};
  const MidValueId initial[] = {a};
  const MidValueId outputs[] = {b};
  const MemoryPeaks peaks = region_peak_memory(initial, ops, outputs, values);
  // Each of a and b rounds up to one 16,384-byte element, even though a is 100 bytes and b is 200.
  EXPECT_EQ(peaks.standard, 2u * 16'384);
  EXPECT_EQ(peaks.maximum_standard_allocation, 16'384u);
  const std::set<MidValueId> both{a, b};
  // The same rule applies to any set of live values once the requirements are collected from the
  // plans; an empty set gives zero.
  EXPECT_EQ(maximum_standard_allocation(both, values, allocation_requirements(ops)), 16'384u);
  EXPECT_EQ(maximum_standard_allocation({}, values, {}), 0u);
}

TEST(AllocationMemory, DistinctElementsRoundUpToWholeElements) {
  struct Case {
    TensorType tensor;
    AllocationRequirement requirement;
    MemoryUsage usage;
  };
  const auto interleaved = mid::MemoryClass::Ipu21Interleaved;
  // Worked rows: a distinct standard value takes whole 16,384-byte elements and an interleaved one
  // whole 32,768-byte elements; 16,384 bytes plus a one-byte tail need two elements; without the
  // distinct flag, 100 bytes plus a 28-byte tail give 128 with no rounding.
  const Case cases[] = {
      {bytes_type(1), {0, true}, {16'384, 0}},
      {bytes_type(1, interleaved), {0, true}, {0, 32'768}},
      {bytes_type(16'384), {1, true}, {32'768, 0}},
      {bytes_type(100), {28, false}, {128, 0}},
      // A layout that cannot hold its shape stays saturated.
      {TensorType({7}, Precision::F16{}, Layout::row_sharded(2)), {0, true}, {SATURATED, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allocation_memory(c.tensor, c.requirement), c.usage) << c.tensor;
}

TEST(AllocationRequirements, CollectsTailsAndDistinctElementsFromPlans) {
  const Precision f16 = Precision::F16{};
  const mid::OperatorCandidate gemm = mid::amp_gemm_operator_candidate(f16, 64, 16, 1);
  MidOperation product = op({MidValueId{0}, MidValueId{1}}, {MidValueId{2}});
  product.kind = MidOperationKind::Operator{gemm.operator_};
  product.operator_plan =
      mid::OperatorPlan{gemm.operator_, gemm.dispatch,
                        mid::OperatorRequirements{gemm.inputs, gemm.output, gemm.output_aliasing,
                                                  gemm.memory_relations}};
  const mid::TensorFormat format{f16, Layout::amp_output(1)};
  MidOperation cast = op({MidValueId{2}}, {MidValueId{3}});
  cast.kind = MidOperationKind::CastPrecision{f16, Precision::F32{}};
  cast.conversion_plan =
      mid::ConversionPlan{mid::TileKernelSpec::Cast{f16, Precision::F32{}},
                          mid::OperandRequirement(format, 8).with_access_tail(40),
                          mid::OperandRequirement(format, 8), mid::ConversionDispatch::Local};

  const MidOperation ops[] = {product, cast};
  // Value 2 is written by the GEMM and read by the cast with a 40-byte tail; its entry holds that
  // tail with the distinct flag. The cast's output, value 3, and the second GEMM input carry
  // neither a tail nor the flag.
  const AllocationRequirements expected{{MidValueId{0}, {16, true}},
                                        {MidValueId{1}, {0, false}},
                                        {MidValueId{2}, {40, true}},
                                        {MidValueId{3}, {0, false}}};
  EXPECT_EQ(allocation_requirements(ops), expected);
}

}  // namespace
}  // namespace orvik::codegen::estimate
