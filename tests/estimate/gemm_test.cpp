/*
 * Checks the GEMM cost helpers. gemm_remote_bytes_per_tile finds, for each output tile, the left
 * rows or right columns that tile must fetch because its own operand shard does not cover what it
 * computes, and it returns the largest per-tile amount. gemm_exchange_bytes_per_cycle gives an
 * exchange rate from the operand layouts, and gemm_requires_staging decides from the dispatch, the
 * right operand and the output. The memory estimates report live, temporary and peak usage, and
 * malformed operand lists give SATURATED.
 */
#include <gtest/gtest.h>

#include "orvik/codegen/estimate.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::codegen::estimate {
namespace {

using mid::AxisTiling;
using mid::OperatorDispatch;
using mid::Padding;
using mid::Precision;
using mid::TensorAxis;
using mid::TensorTiling;

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// Both kernels are the same F16 one; only `inner` and `columns` vary between cases, and the
// staging cases compare `inner` with the right operand's row count.
OperatorDispatch blocked(std::uint32_t inner, std::uint32_t columns) {
  const mid::TileKernelSpec kernel =
      mid::TileKernelSpec::Gemm{F16, mid::AccumulationPrecision::F32,
                                mid::GemmKernelMode::Initialize, mid::GemmWeightLoad::Standard};
  return OperatorDispatch::BlockedGemm{kernel, kernel, inner, columns};
}

TEST(GemmRemoteBytes, ZeroWhenEveryTileHoldsWhatItNeeds) {
  const TensorType left({8, 64}, F16, Layout::amp_left(64, 4));
  const TensorType right({64, 256}, F16, Layout::row_major(TensorTiling::replicated(4)));
  const TensorType output({8, 256}, F16, Layout::amp_output(4));
  const TensorType inputs[] = {left, right};
  // Each of the four tiles holds its own left rows and the whole replicated right operand, so
  // nothing is fetched.
  EXPECT_EQ(gemm_remote_bytes_per_tile(inputs, output), 0u);
}

TEST(GemmRemoteBytes, ChargesRowsOrColumnsTimesKTimesElementBytes) {
  const TensorType output({8, 256}, F16, Layout::amp_output(4));
  const TensorType replicated_right({64, 256}, F16, Layout::row_major(TensorTiling::replicated(4)));
  // Left rows in two parts alternating over the tiles: tile 1 holds rows 4..8
  // but computes output rows 2..4.
  const TensorType alternating_left(
      {8, 64}, F16,
      Layout::row_major(TensorTiling{
          4, 2, {AxisTiling(TensorAxis::FromEnd{2}, 2, 1, Padding::Reject).with_tile_stride(1)}}));
  const TensorType misplaced[] = {alternating_left, replicated_right};
  // Trace: tile 1 lacks two of its output rows, each of K = 64 elements at 2 bytes, so 2 × 64 × 2
  // = 256.
  EXPECT_EQ(gemm_remote_bytes_per_tile(misplaced, output), 2u * 64 * 2);

  // Each tile holds a quarter of the columns but computes all of them.
  const TensorType left({8, 64}, F16, Layout::amp_left(64, 4));
  const TensorType split_right({64, 256}, F32, Layout::amp_right(64, 4));
  const TensorType columns[] = {left, split_right};
  // Here the charge is all 256 columns × K 64 × 4 bytes, the F32 right operand's element size:
  // 65,536 bytes.
  EXPECT_EQ(gemm_remote_bytes_per_tile(columns, output), 256u * 64 * 4);

  const TensorType one[] = {left};
  // Fewer than two inputs, or a right operand without two axes, cannot be charged and saturates.
  EXPECT_EQ(gemm_remote_bytes_per_tile(one, output), SATURATED);
  const TensorType flat[] = {left,
                             TensorType({64}, F16, Layout::row_major(TensorTiling::replicated(4)))};
  EXPECT_EQ(gemm_remote_bytes_per_tile(flat, output), SATURATED);
}

TEST(GemmExchangeRate, DoubledOnlyForInnerSplitWithoutColumnSplit) {
  const TensorType left({8, 256}, F16, Layout::amp_left(64, 4));
  struct Case {
    Layout right;
    std::uint64_t rate;
  };
  // Only the first case, amp_right_streamed(64, 4, 4, 1), doubles the rate to 16; the other
  // layouts keep 8, as does a single input.
  const Case cases[] = {
      {Layout::amp_right_streamed(64, 4, 4, 1), 16},
      {Layout::amp_right_streamed(64, 4, 2, 2), 8},
      {Layout::amp_right(64, 4), 8},
      {Layout::amp_right_grid(64, 4, 4, 1), 8},
  };
  for (const Case& c : cases) {
    const TensorType inputs[] = {left, TensorType({256, 256}, F16, c.right)};
    EXPECT_EQ(gemm_exchange_bytes_per_cycle(inputs), c.rate) << c.right;
  }
  const TensorType one[] = {left};
  EXPECT_EQ(gemm_exchange_bytes_per_cycle(one), 8u);
}

TEST(GemmRequiresStaging, DependsOnWeightsDepthAndColumns) {
  const TensorType output({8, 256}, F16, Layout::amp_output(1));
  const TensorType narrow_output({8, 16}, F16, Layout::row_major(TensorTiling::replicated(1)));
  struct Case {
    TensorType right;
    OperatorDispatch dispatch;
    const TensorType* output;
    bool staged;
  };
  const OperatorDispatch pointwise = OperatorDispatch::Pointwise{
      mid::TileKernelSpec::Gelu{}, mid::PointwiseInputMapping::TileLocal};
  // Worked cases with the 128-row right operand: it is staged when deeper than an `inner` of 64.
  // It is not staged when `inner` is 128, when the operand is only 64 deep, when the output has
  // only 16 columns, when the right operand uses the interleaved k64 grid or when the dispatch is
  // pointwise. A rank-1 right operand is staged.
  const Case cases[] = {
      {TensorType({128, 256}, F16, Layout::amp_right(64, 1)), blocked(64, 64), &output, true},
      {TensorType({64, 256}, F16, Layout::amp_right(64, 1)), blocked(64, 64), &output, false},
      {TensorType({128, 256}, F16, Layout::amp_right(64, 1)), blocked(128, 64), &output, false},
      {TensorType({128, 16}, F16, Layout::amp_right(64, 1)), blocked(64, 64), &narrow_output,
       false},
      {TensorType({128, 256}, F16, Layout::amp_right_k64_interleaved_grid(1, 1, 1)),
       blocked(64, 64), &output, false},
      {TensorType({128, 256}, F16, Layout::amp_right(64, 1)), pointwise, &output, false},
      {TensorType({256}, F16, Layout::row_major(TensorTiling::replicated(1))), blocked(64, 64),
       &output, true},
      // Split along K: always staged, however shallow.
      {TensorType({64, 256}, F16, Layout::amp_right_streamed(32, 2, 2, 1)), blocked(64, 64),
       &output, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gemm_requires_staging(c.dispatch, c.right, *c.output), c.staged) << c.right;
}

TEST(OperatorMemoryEstimate, StagingPanelOnlyForF16Weights) {
  const TensorType left({8, 128}, F16, Layout::amp_left(64, 1));
  const TensorType right({128, 256}, F16, Layout::amp_right(64, 1));
  const TensorType output({8, 256}, F16, Layout::amp_output(1));
  const TensorType inputs[] = {left, right};
  // Trace: live usage puts left (8 × 128 × 2 = 2,048) and right (128 × 256 × 2 = 65,536) in
  // standard memory and the output (8 × 256 × 2 = 4,096) in interleaved memory; the temporary part
  // is one 64 × 64 F16 panel, 8,192 interleaved bytes.
  const MemoryEstimate estimate = operator_memory_estimate(blocked(64, 64), inputs, output);
  EXPECT_EQ(estimate.live, (MemoryUsage{8u * 128 * 2 + 128u * 256 * 2, 8u * 256 * 2}));
  EXPECT_EQ(estimate.temporary, (MemoryUsage{0, 64u * 64 * 2}));
  EXPECT_EQ(estimate.peak, estimate.live.saturating_add(estimate.temporary));

  const TensorType wide[] = {TensorType({8, 128}, F32, Layout::amp_left(64, 1)),
                             TensorType({128, 256}, F32, Layout::amp_right(64, 1))};
  // F32 weights take no staging panel.
  EXPECT_EQ(operator_memory_estimate(blocked(64, 64), wide, output).temporary, MemoryUsage{});

  // A conversion has no scratch: live usage holds the input and output, and the peak equals it.
  const MemoryEstimate conversion = conversion_memory_estimate(left, output);
  EXPECT_EQ(conversion.live, (MemoryUsage{8u * 128 * 2, 8u * 256 * 2}));
  EXPECT_EQ(conversion.temporary, MemoryUsage{});
  EXPECT_EQ(conversion.peak, conversion.live);
}

}  // namespace
}  // namespace orvik::codegen::estimate

namespace orvik::codegen::estimate {
namespace {

// The remote bytes of every default GEMM candidate on a small grid, checked
// against a tile-by-tile reading of the operand ranges.
TEST(GemmRemoteBytes, MatchesPerTileRangesForEveryDefaultCandidate) {
  const std::uint32_t m = 24, k = 256, n = 512;
  for (const mid::OperatorCandidate& candidate : mid::default_operator_candidates(12)) {
    if (!candidate.operator_.is<mid::MidOperator::Gemm>()) continue;
    const TensorType inputs[] = {TensorType({m, k}, candidate.inputs[0].format),
                                 TensorType({k, n}, candidate.inputs[1].format)};
    const TensorType output({m, n}, candidate.output.format);
    std::uint64_t expected = 0;
    // The reference charges both operands at the left operand's element size.
    const std::uint64_t bytes = candidate.inputs[0].format.precision.bytes();
    for (std::uint16_t t = 0; t < output.format.layout.tiling.tile_count; ++t) {
      const auto rows = tile_axis_range(output, 0, t);
      const auto columns = tile_axis_range(output, 1, t);
      const auto left_rows = tile_axis_range(inputs[0], 0, t);
      const auto right_inner = tile_axis_range(inputs[1], 0, t);
      const auto right_columns = tile_axis_range(inputs[1], 1, t);
      ASSERT_TRUE(rows && columns && left_rows && right_inner && right_columns) << candidate;
      std::uint64_t remote = 0;
      // Left rows are charged when the tile's left shard does not cover the output rows it
      // computes: rows × K × element bytes.
      if (left_rows->start > rows->start || left_rows->end < rows->end)
        remote += rows->length() * k * bytes;
      // Right columns are charged when the right shard misses any of the tile's output columns or
      // does not span all K of the depth.
      if (right_columns->start > columns->start || right_columns->end < columns->end ||
          right_inner->start != 0 || right_inner->end < k)
        remote += columns->length() * k * bytes;
      // The expected result is the largest per-tile charge, not the sum over tiles.
      expected = std::max(expected, remote);
    }
    EXPECT_EQ(gemm_remote_bytes_per_tile(inputs, output), expected) << candidate;
  }
}

}  // namespace
}  // namespace orvik::codegen::estimate
