/*
 * Tests how single pointwise operators and conversions (casts and layout rearrangements) are
 * lowered into a per-tile low program. Each test declares values with `PlannedProgram::value`,
 * adds one operation and calls `lower` with a tile count. It then checks the exchange phases,
 * kernel runs, local copies and per-tile work that come out, or the exact error returned. `rows`
 * and `columns` build the tensor types most tests share: one split by rows, the other by columns
 * over a given number of tiles.
 */
#include <gtest/gtest.h>

#include "low/mid_fixture.hpp"

namespace orvik::test {
namespace {

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

const mid::MidOperator ADD = mid::MidOperator::Add{{}};
const mid::MidOperator GELU = mid::MidOperator::Gelu{};

// Row-sharded over `tiles` tiles. The precision defaults to F32 but can be overridden, as the cast
// test does with F16.
TensorType rows(std::vector<std::uint32_t> shape, std::uint16_t tiles,
                const Precision& precision = F32) {
  return TensorType(mid::TensorShape(shape), precision, Layout::row_sharded(tiles));
}

// Always F32, sharded along `FromEnd{1}`, which the tests' own comments describe as splitting by
// columns.
TensorType columns(std::vector<std::uint32_t> shape, std::uint16_t tiles) {
  return TensorType(
      mid::TensorShape(shape), F32,
      Layout::row_major(mid::TensorTiling::sharded(mid::TensorAxis::FromEnd{1}, tiles)));
}

// A 1 x 16 bias that lives on one tile is broadcast into four row-sharded output tiles, and a
// single transfer serves every tile that lacks it.
TEST(Pointwise, BroadcastRowSharesOneTransfer) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({8, 16}, 4));
  const MidValueId b = p.value(TensorType({1, 16}, F32, Layout::row_sharded(1)));
  const MidValueId y = p.value(rows({8, 16}, 4));
  p.pointwise(ADD, mid::TileKernelSpec::Add{}, mid::PointwiseInputMapping::BroadcastToOutput,
              {x, b}, y);
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  ASSERT_EQ(program->exchange_phases.size(), 1u);
  const low::ExchangePhase& phase = program->exchange_phases[0];
  EXPECT_EQ(phase.provenance.reason, low::WorkReason(low::WorkReason::OperatorInputs{}));
  // The phase gathers operator inputs rather than producing one value, so it carries no value in
  // its provenance.
  EXPECT_EQ(phase.provenance.value, std::nullopt);
  ASSERT_EQ(phase.transfers.size(), 1u);
  // The bias is on one of the four tiles, so the other three are its destinations.
  EXPECT_EQ(phase.transfers[0].destinations.size(), 3u);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const auto runs = runs_of(*program, tile);
    ASSERT_EQ(runs.size(), 1u);
    const low::ShardView& bias = runs[0]->inputs[1].views[0];
    // Each tile's kernel reads a single bias row, however many output rows it covers.
    EXPECT_EQ(bias.extents[0].physical_end - bias.extents[0].start, 1u);
    // Only tile 0, which owns the bias, reads the value's own shard; the other tiles read the
    // shard that the transfer fills.
    EXPECT_EQ(program->shards[bias.shard.index()].definition.is<low::ShardDefinition::Value>(),
              tile == 0);
  }
}

// With `TileLocal` and identical layouts, each of the four tiles already holds its input, so there
// are no exchanges and there is one kernel per tile.
TEST(Pointwise, TileLocalInputs) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({8, 16}, 4));
  const MidValueId y = p.value(rows({8, 16}, 4));
  p.pointwise(GELU, mid::TileKernelSpec::Gelu{}, mid::PointwiseInputMapping::TileLocal, {x}, y);
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->exchange_phases.empty());
  EXPECT_EQ(program->kernel_runs.size(), 4u);

  // Here the input is split over 2 tiles but the output over 4, so tiles 2 and 3 hold no shard of
  // `small`, and lowering reports it as unknown rather than moving data.
  PlannedProgram missing;
  const MidValueId small = missing.value(rows({8, 16}, 2));
  const MidValueId out = missing.value(rows({8, 16}, 4));
  missing.pointwise(GELU, mid::TileKernelSpec::Gelu{}, mid::PointwiseInputMapping::TileLocal,
                    {small}, out);
  EXPECT_EQ(missing.lower(4).error(),
            low::LowLoweringError(low::LowLoweringError::UnknownValue{small}));
}

TEST(Pointwise, EmptyPartitionsRunNothing) {
  // 3 rows in 4 parts: the last part is empty.
  PlannedProgram p;
  const MidValueId x = p.value(rows({3, 16}, 4));
  const MidValueId y = p.value(rows({3, 16}, 4));
  p.pointwise(GELU, mid::TileKernelSpec::Gelu{}, mid::PointwiseInputMapping::BroadcastToOutput, {x},
              y);
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  // Only the three non-empty parts get a kernel, and every output extent they write is non-empty
  // (start below physical end).
  EXPECT_EQ(program->kernel_runs.size(), 3u);
  for (const low::KernelRun& run : program->kernel_runs)
    for (const low::ShardExtent& e : run.output.extents) EXPECT_LT(e.start, e.physical_end);
}

TEST(Pointwise, NoSourceHoldsTheRegion) {
  // The bias is split by columns; an output row needs all of them.
  PlannedProgram p;
  const MidValueId x = p.value(rows({8, 16}, 2));
  const MidValueId b = p.value(columns({1, 16}, 2));
  const MidValueId y = p.value(rows({8, 16}, 2));
  p.pointwise(ADD, mid::TileKernelSpec::Add{}, mid::PointwiseInputMapping::BroadcastToOutput,
              {x, b}, y);
  // No single source shard covers the bias region an output row needs, and lowering refuses the
  // plan instead of assembling it from several pieces.
  EXPECT_EQ(p.lower(2).error(),
            low::LowLoweringError(low::LowLoweringError::InvalidOperatorPlan{}));
}

// An F16 to F32 cast on matching row layouts runs one kernel per tile with no exchange, and all
// runs share one metadata block (compared here between the first and last).
TEST(Conversion, LocalCastRunsPerShard) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({8, 16}, 4, F16));
  const MidValueId y = p.value(rows({8, 16}, 4, F32));
  p.cast(x, y);
  auto program = p.lower(4);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->exchange_phases.empty());
  ASSERT_EQ(program->kernel_runs.size(), 4u);
  EXPECT_EQ(program->kernel_runs[0].provenance().reason,
            low::WorkReason(low::WorkReason::PrecisionCast{}));
  EXPECT_EQ(program->kernel_runs[0].shared_metadata(), program->kernel_runs[3].shared_metadata());

  // The cast is the last operation; without its conversion plan, lowering has nothing to dispatch
  // on.
  p.graph.operations.back().conversion_plan.reset();
  EXPECT_EQ(p.lower(4).error(),
            low::LowLoweringError(low::LowLoweringError::MissingConversionPlan{}));
  // The plan is restored here, so the only remaining difference in the next step is the extra
  // input.
  p.graph.operations.back().conversion_plan = mid::ConversionPlan{
      mid::TileKernelSpec::Cast{F16, F32}, mid::OperandRequirement(p.type(x).format, 8),
      mid::OperandRequirement(p.type(y).format, 8), mid::ConversionDispatch::Local};
  // A second input on a cast whose plan converts one operand is rejected as an invalid conversion
  // plan.
  p.graph.operations.back().inputs.push_back(x);
  EXPECT_EQ(p.lower(4).error(),
            low::LowLoweringError(low::LowLoweringError::InvalidConversionPlan{}));
}

TEST(Conversion, RearrangementWithEqualOrderCopiesBytes) {
  // Rows on two tiles to columns on two tiles: each output tile keeps its
  // own quarter and receives the other.
  PlannedProgram p;
  const MidValueId x = p.value(rows({4, 8}, 2));
  const MidValueId y = p.value(columns({4, 8}, 2));
  p.rearrange(x, y, mid::ConversionDispatch::Intersections);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->kernel_runs.empty());
  ASSERT_EQ(program->exchange_phases.size(), 1u);
  // Each tile sends the other the quarter it needs, so there is one transfer per tile.
  EXPECT_EQ(program->exchange_phases[0].transfers.size(), 2u);
  // A local piece is two rows of four elements in the input (two copies);
  // a received piece is one contiguous block (one copy).
  EXPECT_EQ(program->local_copies.size(), 2u * 3u);
  // The local piece's copies come before the phase, the remote piece's after.
  const auto& work = program->tiles[1].work;
  // Tile 1 does two local copies for its own quarter, then the exchange at index 2, then one copy
  // from the received block: four items in all.
  ASSERT_EQ(work.size(), 4u);
  EXPECT_TRUE(work[2].is<low::TileWork::Exchange>());
}

// The source and target element orders differ, so bytes cannot be copied across; each tile instead
// runs a rearrangement kernel, with no exchanges and no copies.
TEST(Conversion, RearrangementBetweenOrdersRunsKernels) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({32, 16}, 2));
  const MidValueId y =
      p.value(TensorType({32, 16}, F32,
                         layout_of(ElementOrder::Amp{mid::AmpOrder::Output},
                                   mid::TensorTiling::sharded(mid::TensorAxis::FromEnd{2}, 2))));
  p.rearrange(x, y, mid::ConversionDispatch::Intersections);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->exchange_phases.empty());
  EXPECT_TRUE(program->local_copies.empty());
  ASSERT_EQ(program->kernel_runs.size(), 2u);
  EXPECT_EQ(program->kernel_runs[0].provenance().reason,
            low::WorkReason(low::WorkReason::LayoutRearrangement{}));
}

// The source is replicated on both tiles, so every copy reads the replica on the destination's own
// tile and no exchange is needed.
TEST(Conversion, LocalReplicaIsPreferred) {
  PlannedProgram p;
  const MidValueId x =
      p.value(TensorType({4, 8}, F32, Layout::row_major(mid::TensorTiling::replicated(2))));
  const MidValueId y = p.value(rows({4, 8}, 2));
  p.rearrange(x, y, mid::ConversionDispatch::Intersections);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->exchange_phases.empty());
  for (const low::LocalCopy& copy : program->local_copies)
    EXPECT_EQ(program->shards[copy.source.index()].tile,
              program->shards[copy.destination.index()].tile);
}

TEST(Conversion, ScalarsAreCopiedWhole) {
  // A rank-0 value stores one element.
  PlannedProgram p;
  const MidValueId x =
      p.value(TensorType({}, F32, Layout::row_major(mid::TensorTiling::replicated(1))));
  const MidValueId y =
      p.value(TensorType({}, F32, Layout::row_major(mid::TensorTiling::replicated(2))));
  p.rearrange(x, y, mid::ConversionDispatch::Intersections);
  auto program = p.lower(2);
  ASSERT_TRUE(program.has_value()) << program.error();
  // The source is on one tile and the destination replicated on two, so one phase moves the
  // scalar, and each tile copies it once.
  EXPECT_EQ(program->exchange_phases.size(), 1u);
  ASSERT_EQ(program->local_copies.size(), 2u);
  // One F32 element, so 4 bytes.
  for (const low::LocalCopy& copy : program->local_copies) EXPECT_EQ(copy.bytes, 4u);
}

// `append_span_copies` pairs the contiguous byte spans of two views in order; a shape mismatch in
// total bytes is rejected.
TEST(Conversion, SpanCopiesPairBytesInOrder) {
  PlannedProgram p;
  const MidValueId x = p.value(rows({4, 8}, 1));
  // The shard is taken straight from the lowering state of the 4 x 8 F32 value, which is why `x`
  // is otherwise unused.
  auto state = low::LoweringState::create(p.graph, 1);
  ASSERT_TRUE(state.has_value());
  const low::LowShard& shard = state->shards[0];
  // Ranges read as axis, start, end, matching the inline shape comments: columns 0..2 of every
  // row.
  const std::vector<low::ViewRange> left_ranges = {{1, 0, 2}};
  // Row 2 only, all 8 columns: one 32-byte span starting at byte 2 * 32 = 64.
  const std::vector<low::ViewRange> right_ranges = {{0, 2, 3}, {1, 0, 8}};
  // Row 0 with 7 columns: 28 bytes, against the 32 bytes of `left`.
  const std::vector<low::ViewRange> odd_ranges = {{0, 0, 1}, {1, 0, 7}};
  const low::ShardView left = *low::narrow_view(shard, left_ranges);    // 4 x 2: 4 spans of 8
  const low::ShardView right = *low::narrow_view(shard, right_ranges);  // 1 x 8: 1 span of 32
  std::vector<std::pair<std::uint16_t, low::LocalCopy>> copies;
  ASSERT_TRUE(low::append_span_copies(state->shards, left, right, 0, copies));
  ASSERT_EQ(copies.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Left span i starts at row i (32 bytes per row), and its 8 bytes land consecutively in the
    // right span, at 64, 72, 80 and 88.
    EXPECT_EQ(copies[i].second.source_offset, 32 * i);
    EXPECT_EQ(copies[i].second.destination_offset, 64 + 8 * i);
    EXPECT_EQ(copies[i].second.bytes, 8u);
  }
  const low::ShardView odd = *low::narrow_view(shard, odd_ranges);
  copies.clear();
  // 32 source bytes against 28 destination bytes cannot be paired, which is reported as an invalid
  // conversion plan.
  EXPECT_EQ(low::append_span_copies(state->shards, left, odd, 0, copies).error(),
            low::LowLoweringError(low::LowLoweringError::InvalidConversionPlan{}));
  (void)x;
}

}  // namespace
}  // namespace orvik::test
