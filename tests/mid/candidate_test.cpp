/*
 * Checks the mid-level candidate builders and the default candidate list. It covers which active
 * tile counts are derived from a capacity, and the length, order and pairwise distinctness of the
 * default list for 1, 4 and 1472 tiles. It also checks the blocking, accumulation and memory rules
 * that every GEMM candidate shares, which pointwise candidates may write over an input, and which
 * dispatches require inputs that are already placed in a distributed layout.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "orvik/codegen/mid.hpp"

namespace orvik::codegen::mid {
namespace {

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// The tile count of the output's tiling. It splits the full-chip list into its 1472-tile and
// 1024-tile parts.
std::uint16_t output_tile_count(const OperatorCandidate& candidate) {
  return candidate.output.format.layout.tiling.tile_count;
}

TEST(CandidateActiveTileCounts, AddsTheLargestPowerOfTwoBelow) {
  struct Case {
    std::uint16_t capacity;
    std::vector<std::uint16_t> expected;
  };
  // The capacity comes first, followed by the largest power of two below it when that power
  // differs. For example, 1472 gives 1024, 1023 gives 512 and 65535 gives 32768. A power of two
  // such as 1 or 64, and 0, give only themselves.
  const Case cases[] = {{0, {0}},
                        {1, {1}},
                        {64, {64}},
                        {1472, {1472, 1024}},
                        {1023, {1023, 512}},
                        {65535, {65535, 32768}}};
  for (const Case& c : cases)
    EXPECT_EQ(candidate_active_tile_counts(c.capacity), c.expected) << c.capacity;
}

TEST(DefaultOperatorCandidates, FourTilesListsTwentySixInOrder) {
  const auto list = default_operator_candidates(4);
  // 4 has 3 divisors (1, 2 and 4), so there are 3 grid shapes of 6 candidates each (entries 0 to
  // 17), followed by 8 other candidates (entries 18 to 25).
  ASSERT_EQ(list.size(), 26u);
  // Replicated left operand, right operand and output split by columns.
  EXPECT_EQ(list[0],
            amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 1, 4, AmpWeightLayout::Resident));
  // With one row and four columns, the left operand is held as 4 replicas.
  EXPECT_EQ(list[0].inputs[0].format.layout.tiling.replicas, 4);
  // The sixth entry of each grid shape is its grid GELU. Entry 5 closes the 1 x 4 shape, and entry
  // 6 opens the 2 x 2 shape.
  EXPECT_EQ(list[5], amp_grid_gelu_operator_candidate(4, 1, 4));
  EXPECT_EQ(list[6],
            amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 2, 2, AmpWeightLayout::Resident));
  // C = 1: the grid GELU falls back to the plain AMP GELU, which is not listed
  // a second time.
  EXPECT_EQ(list[17], amp_grid_gelu_operator_candidate(4, 4, 1));
  // The plain AMP GEMMs follow the grid block: the F16 one uses 16, the F32 one uses 32.
  EXPECT_EQ(list[18], amp_gemm_operator_candidate(F16, 64, 16, 4));
  EXPECT_EQ(list[19], amp_gemm_operator_candidate(F32, 64, 32, 4));
  const TensorFormat rows16{F16, Layout::row_sharded(4)};
  const TensorFormat one[] = {rows16};
  EXPECT_EQ(list[20], pointwise_operator_candidate(MidOperator::Gelu{}, one, rows16));
  // The last entry is flash attention with an F32 output.
  EXPECT_TRUE(list[25].operator_.is<MidOperator::FlashAttention>());
  EXPECT_EQ(list[25].output.format.precision, F32);
  // Every pair is compared, so any duplicate entry fails with both indices in the message.
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t j = i + 1; j < list.size(); ++j) EXPECT_FALSE(list[i] == list[j]) << i << j;
}

TEST(DefaultOperatorCandidates, OneTileDropsGridFormsEqualToPlainOnes) {
  const auto list = default_operator_candidates(1);
  // Six grid candidates and nine others; both resident grid GEMMs and the grid
  // GELU equal plain forms.
  ASSERT_EQ(list.size(), 12u);
  // The grid forms equal to plain ones are dropped, so the plain F16 AMP GEMM comes first and the
  // F32 one comes third.
  EXPECT_EQ(list[0], amp_gemm_operator_candidate(F16, 64, 16, 1));
  EXPECT_EQ(list[2], amp_gemm_operator_candidate(F32, 64, 32, 1));
}

TEST(DefaultOperatorCandidates, FullChipListsTheLargerTileCountFirst) {
  const auto list = default_operator_candidates(1472);
  // 1472 has 14 divisors, 1024 has 11.
  ASSERT_EQ(list.size(), (14u * 6 + 8) + (11u * 6 + 8));
  const auto first_small = std::find_if(list.begin(), list.end(), [](const auto& candidate) {
    return output_tile_count(candidate) == 1024;
  });
  ASSERT_NE(first_small, list.end());
  // The first 1024-tile candidate sits at index 92, directly after the whole 1472-tile block.
  EXPECT_EQ(first_small - list.begin(), 14 * 6 + 8);
  EXPECT_TRUE(std::all_of(list.begin(), first_small, [](const auto& candidate) {
    return output_tile_count(candidate) == 1472;
  }));
  EXPECT_TRUE(std::all_of(first_small, list.end(), [](const auto& candidate) {
    return output_tile_count(candidate) == 1024;
  }));
}

TEST(DefaultOperatorCandidates, GemmsBlockBySixtyFourAndAccumulateInF32) {
  // Every GEMM in the 8-tile list is checked; candidates of other operators are skipped.
  for (const OperatorCandidate& candidate : default_operator_candidates(8)) {
    const auto* gemm = candidate.operator_.get_if<MidOperator::Gemm>();
    if (gemm == nullptr) continue;
    EXPECT_EQ(gemm->accumulate, AccumulationPrecision::F32);
    const auto* blocked = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked->inner_block, 64u);
    EXPECT_EQ(blocked->output_column_block, 64u);
    // Both the initializing and the accumulating kernel multiply in the GEMM's own precision,
    // accumulate in F32 and load weights in the standard way.
    EXPECT_EQ(blocked->initialize, TileKernelSpec(TileKernelSpec::Gemm{
                                       gemm->multiply, AccumulationPrecision::F32,
                                       GemmKernelMode::Initialize, GemmWeightLoad::Standard}));
    EXPECT_EQ(blocked->accumulate, TileKernelSpec(TileKernelSpec::Gemm{
                                       gemm->multiply, AccumulationPrecision::F32,
                                       GemmKernelMode::Accumulate, GemmWeightLoad::Standard}));
    ASSERT_EQ(candidate.memory_relations.size(), 1u);
    // The output must not share elements with the left operand, input 0.
    EXPECT_EQ(candidate.memory_relations[0],
              MemoryRelation(MemoryRelation::DistinctElements{
                  {MemoryOperand::Output{}, MemoryOperand::Input{0}}}));
    // The left input's access tail is 16 bytes for F16 and 32 bytes for F32, matching the values
    // passed to the builders above. Its alignment is 32 bytes.
    EXPECT_EQ(candidate.inputs[0].access_tail_bytes, gemm->multiply == F16 ? 16u : 32u);
    EXPECT_EQ(candidate.inputs[0].alignment, 32u);
    // A GEMM rejects an empty output shard, whereas the pointwise flash attention below skips one.
    EXPECT_EQ(candidate.dispatch.empty_output_shard_policy(), EmptyOutputShardPolicy::Reject);
  }
}

TEST(OperatorCandidate, OnlyPointwiseGeluAndAddMayAlias) {
  const TensorFormat rows{F16, Layout::row_sharded(2)};
  const TensorFormat one[] = {rows};
  const TensorFormat two[] = {rows, rows};
  const TensorFormat three[] = {rows, rows, rows};
  // GELU may write over its single input, and add over either of its two inputs.
  EXPECT_EQ(pointwise_operator_candidate(MidOperator::Gelu{}, one, rows).output_aliasing,
            OutputAliasing(OutputAliasing::MayAliasInputs{{0}}));
  EXPECT_EQ(pointwise_operator_candidate(MidOperator::Add{}, two, rows).output_aliasing,
            OutputAliasing(OutputAliasing::MayAliasInputs{{0, 1}}));
  const MidOperator attention =
      MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32};
  // Flash attention built through the pointwise builder still gets fresh output memory and a
  // tile-local input mapping.
  const auto flash = pointwise_operator_candidate(attention, three, rows);
  EXPECT_EQ(flash.output_aliasing, OutputAliasing(OutputAliasing::Fresh{}));
  EXPECT_EQ(flash.dispatch,
            OperatorDispatch(OperatorDispatch::Pointwise{
                TileKernelSpec::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32},
                PointwiseInputMapping::TileLocal}));
  EXPECT_EQ(flash.dispatch.empty_output_shard_policy(), EmptyOutputShardPolicy::Skip);
  // The grid GELU also keeps its output fresh.
  EXPECT_EQ(amp_grid_gelu_operator_candidate(4, 2, 2).output_aliasing,
            OutputAliasing(OutputAliasing::Fresh{}));
}

TEST(OperatorDispatch, PreplacedInputsForReplicatedOrStreamedOperands) {
  struct Case {
    OperatorCandidate candidate;
    bool preplaced;
  };
  const TensorFormat rows{F16, Layout::row_sharded(4)};
  const TensorFormat one[] = {rows};
  const Case cases[] = {
      {amp_gemm_operator_candidate(F16, 64, 16, 4), false},
      // Left operand replicated on every column.
      {amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 1, 4, AmpWeightLayout::Resident), true},
      // Right operand replicated on every row.
      {amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 4, 1, AmpWeightLayout::Resident), true},
      // Inner axis split over the rows, nothing replicated.
      {amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 4, 1, AmpWeightLayout::Streamed), true},
      {amp_grid_gemm_operator_candidate(F16, 64, 16, 1, 1, 1, AmpWeightLayout::Streamed), false},
      {pointwise_operator_candidate(MidOperator::Gelu{}, one, rows), false},
  };
  for (const Case& c : cases) {
    // The requirements are rebuilt from the candidate's own fields, so each case is judged against
    // exactly what the candidate declares.
    const OperatorRequirements requirements{c.candidate.inputs, c.candidate.output,
                                            c.candidate.output_aliasing,
                                            c.candidate.memory_relations};
    EXPECT_EQ(c.candidate.dispatch.requires_preplaced_distributed_inputs(requirements), c.preplaced)
        << c.candidate;
  }
}

}  // namespace
}  // namespace orvik::codegen::mid
