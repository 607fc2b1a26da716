/*
 * Checks the cycle estimates of Ipu21CostModel: exact worked values for pointwise operators,
 * casts, rearrangements and blocked GEMMs, rounding up of element counts, the cost of staged
 * weights, that interleaved weight memory never costs more, and the penalties for GEMMs that do
 * not fit or cannot be estimated. Small helpers build one-tile layouts, a blocked F16 GEMM
 * dispatch and common tensor types, so each expectation is a single call. A last test calls a stub
 * subclass through a CostModel reference.
 */
#include <gtest/gtest.h>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::cost {
namespace {

using mid::AccumulationPrecision;
using mid::Layout;
using mid::MemoryClass;
using mid::MidOperator;
using mid::OperatorDispatch;
using mid::Precision;
using mid::TensorShape;
using mid::TensorTiling;
using mid::TensorType;

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};
const Ipu21CostModel MODEL;

// One-tile replicated row-major layout; only the memory class varies.
Layout whole(MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  Layout layout = Layout::row_major(TensorTiling::replicated(1));
  layout.memory_class = memory_class;
  return layout;
}

// The same F16 kernel fills both kernel slots. inner and columns set the block sizes, so K / inner
// by N / columns blocks make the kernel calls.
OperatorDispatch blocked(std::uint32_t inner, std::uint32_t columns) {
  const mid::TileKernelSpec kernel =
      mid::TileKernelSpec::Gemm{F16, AccumulationPrecision::F32, mid::GemmKernelMode::Initialize,
                                mid::GemmWeightLoad::Standard};
  return OperatorDispatch::BlockedGemm{kernel, kernel, inner, columns};
}

const MidOperator GEMM16 = MidOperator::Gemm{{}, F16, AccumulationPrecision::F32};

// Passes no inputs and uses Gelu's default dispatch whatever op is, so only op and the output
// element count change the result.
std::uint64_t pointwise(const MidOperator& op, std::uint32_t elements) {
  const TensorType output({elements}, F16, whole());
  const OperatorDispatch dispatch = mid::default_dispatch(MidOperator::Gelu{});
  return MODEL.operator_cycles(op, dispatch, {}, output);
}

// M = 8, K = 512, N = 256 with a single block covering K and N; only the memory class of the
// weights varies.
std::uint64_t gemm_8x512x256(MemoryClass right_memory) {
  const TensorType inputs[] = {TensorType({8, 512}, F16, whole()),
                               TensorType({512, 256}, F16, whole(right_memory))};
  return MODEL.operator_cycles(GEMM16, blocked(512, 256), inputs,
                               TensorType({8, 256}, F16, whole()));
}

TEST(Ipu21CostModel, WorkedValues) {
  const MidOperator attention =
      MidOperator::FlashAttention{mid::AttentionOptions{}, AccumulationPrecision::F32};
  // Shards of 1024 bytes in both layouts: 512 F16 elements on each of two
  // tiles, split by rows or replicated by halves.
  const TensorShape shape{4, 256};
  const Layout rows = Layout::row_sharded(2);
  Layout rows_amp = rows;
  rows_amp.order = mid::ElementOrder::Amp{mid::AmpOrder::Left};
  rows_amp.memory_class = MemoryClass::Ipu21Interleaved;
  const Layout columns = Layout::row_major(TensorTiling::sharded(mid::TensorAxis::FromEnd{1}, 2));

  struct Case {
    const char* what;
    std::uint64_t cycles;
    std::uint64_t expected;
  };
  // Add on 1000 elements rounds up at 16 per cycle: ceil(1000 / 16) = 63. Interleaved weights save
  // 32816 - 16432 = 16384 cycles on the same GEMM.
  const Case cases[] = {
      {"add", pointwise(MidOperator::Add{}, 1000), 63},
      {"gelu", pointwise(MidOperator::Gelu{}, 1000), 375},
      {"flash attention", pointwise(attention, 1000), 250},
      {"cast", MODEL.cast_cycles(TensorType(shape, F16, rows), F32), 384},
      {"rearrange, same tiling", MODEL.rearrange_cycles(shape, F16, rows, rows_amp), 256},
      {"rearrange, other tiling", MODEL.rearrange_cycles(shape, F16, rows, columns), 384},
      {"gemm, standard weights", gemm_8x512x256(MemoryClass::Ipu21Standard), 32816},
      {"gemm, interleaved weights", gemm_8x512x256(MemoryClass::Ipu21Interleaved), 16432},
  };
  // The cases share one loop, so c.what names the one that failed.
  for (const Case& c : cases) EXPECT_EQ(c.cycles, c.expected) << c.what;
}

TEST(Ipu21CostModel, PointwiseDivisionsRoundUp) {
  // At 16 elements per cycle, 17 elements need a second cycle and zero elements cost nothing.
  EXPECT_EQ(pointwise(MidOperator::Add{}, 17), 2u);
  EXPECT_EQ(pointwise(MidOperator::Add{}, 16), 1u);
  EXPECT_EQ(pointwise(MidOperator::Add{}, 0), 0u);
  // Replicas count: every copy is computed.
  const TensorType replicated({16}, F16, Layout::row_major(TensorTiling::replicated(3)));
  // Three replicas of 16 elements cost 3 x 1 cycle.
  EXPECT_EQ(MODEL.operator_cycles(MidOperator::Add{}, mid::default_dispatch(MidOperator::Add{}), {},
                                  replicated),
            3u);
}

TEST(Ipu21CostModel, StagedWeightsPayFastFeedPlusPacking) {
  // K = 128 deeper than the 64-element blocks and 256 columns: F16 weights
  // are staged, F32 weights are not.
  const TensorType output({8, 256}, F16, whole());
  // Expected 4096 + 16384 + 8 x 48 = 20864: blocks of 64 split K = 128 in two and N = 256 in four,
  // giving 8 kernel calls at 48 cycles each.
  const TensorType staged[] = {TensorType({8, 128}, F16, whole()),
                               TensorType({128, 256}, F16, whole())};
  // arithmetic 4096; weight feed 65536 / 16; packing 131072 / 8; calls 2 x 4.
  EXPECT_EQ(MODEL.operator_cycles(GEMM16, blocked(64, 64), staged, output),
            4096u + 16384u + 8u * 48);

  const MidOperator gemm32 = MidOperator::Gemm{{}, F32, AccumulationPrecision::F32};
  // Expected 16384 + 384 = 16768: the same 8 calls, with no packing term.
  const TensorType wide[] = {TensorType({8, 128}, F32, whole()),
                             TensorType({128, 256}, F32, whole())};
  // weight feed 131072 / 8 outweighs arithmetic 16384; no packing.
  EXPECT_EQ(MODEL.operator_cycles(gemm32, blocked(64, 64), wide, output), 16384u + 8u * 48);
}

TEST(Ipu21CostModel, InterleavedWeightsNeverCostMore) {
  // Nine K x N combinations with M = 32; a failure prints k and n.
  for (std::uint32_t k : {64u, 128u, 512u}) {
    for (std::uint32_t n : {16u, 64u, 256u}) {
      const TensorType output({32, n}, F16, whole());
      const TensorType standard[] = {TensorType({32, k}, F16, whole()),
                                     TensorType({k, n}, F16, whole())};
      const TensorType interleaved[] = {
          standard[0], TensorType({k, n}, F16, whole(MemoryClass::Ipu21Interleaved))};
      EXPECT_LE(MODEL.operator_cycles(GEMM16, blocked(64, 16), interleaved, output),
                MODEL.operator_cycles(GEMM16, blocked(64, 16), standard, output))
          << k << ' ' << n;
    }
  }
}

TEST(Ipu21CostModel, UnfitOrUnestimableGemmsCostAtLeastThePenalty) {
  const TensorType left({8, 512}, F16, whole());
  // 8 x 65536 F16 outputs alone need a megabyte on one tile.
  const TensorType huge[] = {left, TensorType({512, 65536}, F16, whole())};
  // 8 x 65536 outputs x 2 bytes = 1048576 bytes, so the capacity penalty alone sets the lower
  // bound.
  EXPECT_GE(
      MODEL.operator_cycles(GEMM16, blocked(512, 256), huge, TensorType({8, 65536}, F16, whole())),
      IPU21_CAPACITY_PENALTY_CYCLES);

  // Without weights, both the weight feed and the exchange are 2^61 cycles.
  const TensorType one[] = {left};
  // The weight feed and the exchange add up to 2^61 + 2^61 = 2^62.
  EXPECT_GE(
      MODEL.operator_cycles(GEMM16, blocked(512, 256), one, TensorType({8, 256}, F16, whole())),
      std::uint64_t{1} << 62);
  // With no inputs the result is exactly SATURATED, not just bounded below.
  EXPECT_EQ(
      MODEL.operator_cycles(GEMM16, blocked(512, 256), {}, TensorType({8, 256}, F16, whole())),
      SATURATED);
}

TEST(CostModel, PlannerCanUseAnyImplementation) {
  // A stub that prefers F16 everywhere.
  struct PreferF16 final : CostModel {
    // Only the output precision decides the stub's answer.
    std::uint64_t operator_cycles(MidOperator, const OperatorDispatch&, std::span<const TensorType>,
                                  const TensorType& output) const override {
      return output.format.precision == F16 ? 1 : 2;
    }
    std::uint64_t cast_cycles(const TensorType&, const Precision&) const override { return 0; }
    std::uint64_t rearrange_cycles(const TensorShape&, const Precision&, const Layout&,
                                   const Layout&) const override {
      return 0;
    }
  };
  const PreferF16 stub;
  const CostModel& model = stub;
  // The call goes through the base reference, so it reaches the override; an F32 output gives 2.
  EXPECT_EQ(model.operator_cycles(GEMM16, blocked(64, 64), {}, TensorType({1}, F32, whole())), 2u);
}

}  // namespace
}  // namespace orvik::codegen::cost
