/*
 * Checks operator planning: which graph operation kinds match a mid operator, when an operand
 * requirement is valid, and which candidates plans() returns for given operand shapes.
 * OperatorPlan::validate must reject mismatched arity, tile groups, kernels, blocking and layouts,
 * and supports and resolved_output_aliasing apply aliasing and memory-relation rules. The helpers
 * rebuild each operand in the candidate's own formats so that only shapes, dispatch and the
 * candidate itself decide the outcome. The plans() tests expect a candidate that fails validation
 * to be left out of the returned list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "orvik/codegen/mid.hpp"

namespace orvik::codegen::mid {
namespace {

using graph::OperationId;
using graph::OperationKind;

// Shared half precision used by most candidates below.
const Precision F16 = Precision::F16{};

// Builds a graph operation with id 7, one result ValueId 100, and inputs numbered 0 through inputs
// minus 1.
graph::Operation operation(OperationKind kind, std::size_t inputs) {
  graph::Operation op{OperationId{7}, {}, {ValueId{100}}, std::move(kind)};
  for (std::size_t i = 0; i < inputs; ++i)
    op.inputs.push_back(ValueId{static_cast<std::uint32_t>(i)});
  return op;
}

// Operand types whose formats do not matter: plans read only the shapes.
std::vector<TensorType> operands(std::initializer_list<TensorShape> shapes) {
  std::vector<TensorType> types;
  for (const TensorShape& shape : shapes)
    types.emplace_back(shape, F16, Layout::row_major(TensorTiling::replicated(1)));
  return types;
}

// Keeps each operand's shape but gives it the candidate's format, and types the output the same
// way. The candidate's requirements then go into an OperatorPlan, so format mismatches with the
// operands cannot cause a failure.
std::expected<void, OperatorPlanError> validate(const OperatorCandidate& candidate,
                                                const std::vector<TensorType>& inputs,
                                                const TensorShape& output_shape) {
  std::vector<TensorType> planned;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    planned.emplace_back(inputs[i].shape, candidate.inputs[i].format);
  const OperatorPlan plan{
      candidate.operator_, candidate.dispatch,
      OperatorRequirements{candidate.inputs, candidate.output, candidate.output_aliasing,
                           candidate.memory_relations}};
  return plan.validate(planned, TensorType(output_shape, candidate.output.format));
}

// Finds a plan with the candidate's operator and requirement formats, ignoring dispatch, aliasing
// and memory relations.
bool lists(const std::vector<Plan>& list, const OperatorCandidate& candidate) {
  return std::any_of(list.begin(), list.end(), [&](const Plan& plan) {
    return plan.operator_ == candidate.operator_ && plan.requirements.inputs == candidate.inputs &&
           plan.requirements.output == candidate.output;
  });
}

// Graph Gemm options must equal the operator's, but the operand and accumulation precisions play
// no part in matching.
TEST(OperatorMatches, OptionsMustBeEqualAndPrecisionsDoNotMatter) {
  const MidOperator gemm16 = MidOperator::Gemm{{}, F16, AccumulationPrecision::F32};
  const MidOperator gemm32 = MidOperator::Gemm{{}, Precision::F32{}, AccumulationPrecision::F16};
  EXPECT_TRUE(operator_matches(OperationKind::Gemm{}, gemm16));
  EXPECT_TRUE(operator_matches(OperationKind::Gemm{}, gemm32));
  // Options {true, false} transpose one operand, so they differ from the default options.
  EXPECT_FALSE(operator_matches(OperationKind::Gemm{{true, false}}, gemm16));
  EXPECT_FALSE(operator_matches(OperationKind::Gelu{}, gemm16));
  EXPECT_TRUE(operator_matches(OperationKind::Gelu{}, MidOperator::Gelu{}));
  EXPECT_TRUE(operator_matches(OperationKind::Add{}, MidOperator::Add{}));

  const MidOperator attention =
      MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32};
  EXPECT_TRUE(operator_matches(OperationKind::FlashAttention{}, attention));
  // Causal attention, or an explicit scale, differs from the default attention options.
  EXPECT_FALSE(operator_matches(OperationKind::FlashAttention{{{}, true}}, attention));
  EXPECT_FALSE(operator_matches(
      OperationKind::FlashAttention{{graph::AttentionScale::value(0.5f), false}}, attention));
  // A repeat never matches an operator.
  EXPECT_FALSE(operator_matches(OperationKind::Repeat{}, MidOperator::Gelu{}));
}

// Alignments 0 and 24 are not powers of two, and a rank-1 shape is refused by this row-sharded
// format.
TEST(ValidRequirement, AlignmentMustBeAPowerOfTwoAndTheLayoutMustHoldTheShape) {
  const TensorFormat rows{F16, Layout::row_sharded(4)};
  struct Case {
    std::uint32_t alignment;
    TensorShape shape;
    bool valid;
  };
  const Case cases[] = {{8, {8, 16}, true},
                        {1, {8, 16}, true},
                        {0, {8, 16}, false},
                        {24, {8, 16}, false},
                        {8, {16}, false}};
  for (const Case& c : cases)
    EXPECT_EQ(valid_requirement(OperandRequirement(rows, c.alignment), c.shape), c.valid)
        << c.alignment << ' ' << c.shape;
}

// No default candidate accepts transposed GEMM options, so plans finds nothing.
TEST(Plans, TransposedGemmHasNoDefaultCandidate) {
  const auto inputs = operands({{64, 8}, {64, 256}});
  const GemmOptions transposed{true, false};
  EXPECT_TRUE(
      plans(operation(OperationKind::Gemm{transposed}, 2), inputs, {8, 256}, PipelineConfig(4))
          .empty());

  // A caller's candidate with the same options matches, but AMP layouts cannot
  // serve a transposed operand.
  OperatorCandidate candidate = amp_gemm_operator_candidate(F16, 64, 16, 4);
  // The dispatch is rebuilt from the edited operator, so that the kernels carry the transposed
  // options and only the layouts fail.
  std::get<MidOperator::Gemm>(candidate.operator_.variant).options = transposed;
  candidate.dispatch = default_dispatch(candidate.operator_);
  EXPECT_EQ(validate(candidate, inputs, {8, 256}).error(),
            OperatorPlanError(OperatorPlanError::UnsupportedGemmLayout{}));
  PipelineConfig config(4);
  config.operator_candidates = {candidate};
  EXPECT_TRUE(
      plans(operation(OperationKind::Gemm{transposed}, 2), inputs, {8, 256}, config).empty());
}

// A Gelu candidate whose pointwise kernel is Add fails validation, so plans never returns it.
TEST(Plans, GeluWithAnAddKernelIsNeverReturned) {
  const TensorFormat rows{F16, Layout::row_sharded(4)};
  const TensorFormat one[] = {rows};
  OperatorCandidate candidate = pointwise_operator_candidate(MidOperator::Gelu{}, one, rows);
  candidate.dispatch =
      OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::BroadcastToOutput};
  const auto inputs = operands({{8, 16}});
  EXPECT_EQ(validate(candidate, inputs, {8, 16}).error(),
            OperatorPlanError(OperatorPlanError::DispatchMismatch{}));
  PipelineConfig config(4);
  config.operator_candidates = {candidate};
  EXPECT_TRUE(plans(operation(OperationKind::Gelu{}, 1), inputs, {8, 16}, config).empty());
}

// Two output rows over four tiles leave a tile with no rows, while two tiles hold one row each.
TEST(Plans, AmpGemmNeedsARowPerTile) {
  const auto inputs = operands({{2, 64}, {64, 256}});
  const auto on_four = amp_gemm_operator_candidate(F16, 64, 16, 4);
  EXPECT_EQ(validate(on_four, inputs, {2, 256}).error(),
            OperatorPlanError(OperatorPlanError::EmptyOutputShard{}));
  EXPECT_TRUE(validate(amp_gemm_operator_candidate(F16, 64, 16, 2), inputs, {2, 256}));
  const auto list = plans(operation(OperationKind::Gemm{}, 2), inputs, {2, 256}, PipelineConfig(4));
  EXPECT_FALSE(lists(list, on_four));
  // Two row partitions by two column partitions still fit two rows.
  EXPECT_TRUE(lists(
      list, amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 2, 2, AmpWeightLayout::Resident)));
}

TEST(Plans, GridGemmNeedsEvenColumnParts) {
  // This grid has one row part and four column parts on four tiles.
  const auto grid =
      amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 1, 4, AmpWeightLayout::Resident);
  for (std::uint32_t columns : {256u, 320u, 512u}) {
    const auto inputs = operands({{8, 64}, {64, columns}});
    const auto result = validate(grid, inputs, {8, columns});
    const auto list =
        plans(operation(OperationKind::Gemm{}, 2), inputs, {8, columns}, PipelineConfig(4));
    if (columns == 320) {
      // Five column blocks of 64 do not split evenly over four tiles.
      EXPECT_EQ(result.error(), OperatorPlanError(OperatorPlanError::InvalidBlocking{}));
      EXPECT_FALSE(lists(list, grid));
    } else {
      // 256 and 512 columns give 4 and 8 blocks of 64, which split evenly over four tiles.
      EXPECT_TRUE(result) << columns;
      EXPECT_TRUE(lists(list, grid)) << columns;
    }
  }
}

// Each edit below breaks one rule of a valid AMP GEMM candidate, and validate reports that rule.
TEST(OperatorPlanValidate, RejectsMismatchedOperands) {
  const auto gemm = amp_gemm_operator_candidate(F16, 64, 16, 4);
  const auto inputs = operands({{8, 64}, {64, 256}});
  EXPECT_EQ(validate(gemm, {inputs[0]}, {8, 256}).error(),
            OperatorPlanError(OperatorPlanError::OperandArity{}));

  // Operands on different tile groups.
  OperatorCandidate split = gemm;
  // A right operand on two tiles cannot meet a left operand on four.
  split.inputs[1].format.layout = Layout::amp_right(64, 2);
  EXPECT_EQ(validate(split, inputs, {8, 256}).error(),
            OperatorPlanError(OperatorPlanError::IncompatibleTileGroups{}));

  // Kernels that do not multiply in the operator's precision.
  OperatorCandidate kernels = gemm;
  // The accumulate kernel multiplies in F32 while the operator is F16.
  std::get<OperatorDispatch::BlockedGemm>(kernels.dispatch.variant).accumulate =
      TileKernelSpec::Gemm{Precision::F32{}, AccumulationPrecision::F32, GemmKernelMode::Accumulate,
                           GemmWeightLoad::Standard};
  EXPECT_EQ(validate(kernels, inputs, {8, 256}).error(),
            OperatorPlanError(OperatorPlanError::DispatchMismatch{}));

  // Blocks that do not divide the padded extents.
  OperatorCandidate blocks = gemm;
  // 256 columns are not a multiple of 96, and a zero block divides nothing.
  std::get<OperatorDispatch::BlockedGemm>(blocks.dispatch.variant).output_column_block = 96;
  EXPECT_EQ(validate(blocks, inputs, {8, 256}).error(),
            OperatorPlanError(OperatorPlanError::InvalidBlocking{}));
  std::get<OperatorDispatch::BlockedGemm>(blocks.dispatch.variant).output_column_block = 0;
  EXPECT_EQ(validate(blocks, inputs, {8, 256}).error(),
            OperatorPlanError(OperatorPlanError::InvalidBlocking{}));

  // A pointwise dispatch cannot run a GEMM.
  OperatorCandidate pointwise = gemm;
  pointwise.dispatch =
      OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal};
  EXPECT_EQ(validate(pointwise, inputs, {8, 256}).error(),
            OperatorPlanError(OperatorPlanError::DispatchMismatch{}));
}

// Each row pairs a modified candidate with its operands and the error, if any, that validate must
// return.
TEST(OperatorPlanValidate, GemmNeedsAmpOrdersTwoOperandsAndRowsAxes) {
  const auto gemm = amp_gemm_operator_candidate(F16, 64, 16, 4);
  const auto inputs = operands({{8, 64}, {64, 256}});
  const Layout rows = Layout::row_sharded(4);
  using E = OperatorPlanError;
  struct Case {
    const char* what;
    OperatorCandidate candidate;
    std::vector<TensorType> inputs;
    TensorShape output;
    std::optional<OperatorPlanError> error;
  };
  OperatorCandidate row_major_left = gemm;
  row_major_left.inputs[0].format.layout = rows;
  OperatorCandidate row_major_right = gemm;
  row_major_right.inputs[1].format.layout = rows;
  OperatorCandidate row_major_output = gemm;
  row_major_output.output.format.layout = rows;
  // Weights in 64-deep panels serve as well as the plain right order.
  OperatorCandidate k64 = gemm;
  // Only the element order changes; the tiling stays that of the plain right operand.
  k64.inputs[1].format.layout.order = ElementOrder::Amp{AmpOrder::RightK64};
  OperatorCandidate three = gemm;
  three.inputs.push_back(gemm.inputs[1]);
  OperatorCandidate flat_left = gemm;
  // A replicated rank-1 left operand keeps an Amp left order but has no rows axis to block.
  flat_left.inputs[0].format.layout = Layout::row_major(TensorTiling::replicated(4));
  flat_left.inputs[0].format.layout.order = ElementOrder::Amp{AmpOrder::Left};
  const Case cases[] = {
      {"left not Amp(Left)", row_major_left, inputs, {8, 256}, E::UnsupportedGemmLayout{}},
      {"right not Amp(Right)", row_major_right, inputs, {8, 256}, E::UnsupportedGemmLayout{}},
      {"output not Amp(Output)", row_major_output, inputs, {8, 256}, E::UnsupportedGemmLayout{}},
      {"right in 64-deep panels", k64, inputs, {8, 256}, std::nullopt},
      {"three operands",
       three,
       operands({{8, 64}, {64, 256}, {64, 256}}),
       {8, 256},
       E::OperandArity{}},
      {"rank-1 left", flat_left, operands({{64}, {64, 256}}), {8, 256}, E::InvalidBlocking{}},
  };
  for (const Case& c : cases) {
    const auto result = validate(c.candidate, c.inputs, c.output);
    // A present error must match exactly; an absent one means validation succeeds.
    if (c.error)
      EXPECT_EQ(result, std::unexpected(*c.error)) << c.what;
    else
      EXPECT_TRUE(result) << c.what;
  }
}

// Attention candidates validate only when the kernel's options and accumulation precision equal
// the operator's.
TEST(OperatorPlanValidate, AttentionKernelMustCarryTheOperatorsOptions) {
  const TensorFormat heads{F16, Layout::head_sharded(2)};
  const TensorFormat three[] = {heads, heads, heads};
  const MidOperator attention =
      MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32};
  const auto candidate = pointwise_operator_candidate(attention, three, heads);
  const auto inputs = operands({{2, 4, 8}, {2, 4, 8}, {2, 4, 8}});
  EXPECT_TRUE(validate(candidate, inputs, {2, 4, 8}));

  OperatorCandidate causal = candidate;
  // The kernel turns on causal masking that the operator does not have.
  causal.dispatch = OperatorDispatch::Pointwise{
      TileKernelSpec::FlashAttention{{{}, true}, AccumulationPrecision::F32},
      PointwiseInputMapping::TileLocal};
  EXPECT_EQ(validate(causal, inputs, {2, 4, 8}).error(),
            OperatorPlanError(OperatorPlanError::DispatchMismatch{}));
  OperatorCandidate half = candidate;
  // The kernel accumulates in F16 while the operator asks for F32.
  half.dispatch =
      OperatorDispatch::Pointwise{TileKernelSpec::FlashAttention{{}, AccumulationPrecision::F16},
                                  PointwiseInputMapping::TileLocal};
  EXPECT_EQ(validate(half, inputs, {2, 4, 8}).error(),
            OperatorPlanError(OperatorPlanError::DispatchMismatch{}));
  // Pointwise work skips tiles with nothing to do: one head on two tiles is
  // still a valid plan.
  EXPECT_TRUE(validate(candidate, operands({{1, 4, 8}, {1, 4, 8}, {1, 4, 8}}), {1, 4, 8}));
}

// With shapes {8, 16} and {1, 16}, only input 0 has the result shape, so each plan may alias input
// 0 only.
TEST(Plans, AddAliasingKeepsOnlyInputsOfTheResultShape) {
  const auto add = operation(OperationKind::Add{}, 2);
  const auto list = plans(add, operands({{8, 16}, {1, 16}}), {8, 16}, PipelineConfig(4));
  ASSERT_EQ(list.size(), 2u);  // F16 and F32
  for (const Plan& plan : list)
    EXPECT_EQ(plan.requirements.output_aliasing,
              OutputAliasing(OutputAliasing::MayAliasInputs{{0}}));

  // Both operands broadcast: nothing can donate its storage.
  EXPECT_TRUE(plans(add, operands({{8, 1}, {1, 16}}), {8, 16}, PipelineConfig(4)).empty());
}

// Starting from a valid two-input Add, each edit below changes one aliasing or memory-relation
// rule, and supports reports the result.
TEST(OperatorCandidateSupports, ChecksAliasingAndMemoryRelations) {
  const TensorFormat rows{F16, Layout::row_sharded(4)};
  const TensorFormat two[] = {rows, rows};
  const auto add = pointwise_operator_candidate(MidOperator::Add{}, two, rows);
  const auto inputs = operands({{8, 16}, {8, 16}});
  EXPECT_TRUE(add.supports(inputs, {8, 16}));
  // One operand for a two-input Add is refused.
  EXPECT_FALSE(add.supports(operands({{8, 16}}), {8, 16}));

  using DE = MemoryRelation::DistinctElements;
  struct Case {
    OperatorCandidate candidate;
    bool supported;
  };
  const MemoryOperand out = MemoryOperand::Output{};
  // Input 2 is out of range for two inputs. An empty MayAliasInputs set, a relation with a single
  // operand, and a relation naming the output twice are also refused.
  const Case cases[] = {
      {add.with_output_aliasing(OutputAliasing::MustAliasInput{1}), true},
      {add.with_output_aliasing(OutputAliasing::MustAliasInput{2}), false},
      {add.with_output_aliasing(OutputAliasing::MayAliasInputs{}), false},
      {add.with_memory_relation(DE{{out, MemoryOperand::Input{1}}}), true},
      {add.with_memory_relation(DE{{out}}), false},
      {add.with_memory_relation(DE{{out, out}}), false},
      {add.with_memory_relation(DE{{out, MemoryOperand::Input{2}}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.candidate.supports(inputs, {8, 16}), c.supported);

  // An input of another format cannot donate its storage.
  OperatorCandidate mixed = add;
  mixed.inputs[1].format.precision = Precision::F32{};
  // Input 1 is F32 while the output is F16, so it drops out of the aliasing set and only input 0
  // remains.
  EXPECT_EQ(resolved_output_aliasing(mixed, inputs, {8, 16}),
            OutputAliasing(OutputAliasing::MayAliasInputs{{0}}));
}

}  // namespace
}  // namespace orvik::codegen::mid
