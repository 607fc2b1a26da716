/*
 * Tests explain_plans and explain_candidates, which report for each operator candidate in a config
 * whether it can plan an operation, and otherwise which check refused it. judge runs one candidate
 * at a time on one tile so that a single rejection can be isolated. A parameterized suite checks,
 * for 1, 4 and 6 tiles, that explanations agree with plans, with candidate support, and with
 * check_plan against OperatorPlan::validate. A final test finds a GEMM inside a repeat body by its
 * operation id and explains it with the shapes it sees there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "orvik/codegen/mid.hpp"

namespace orvik::codegen::mid {
namespace {

using graph::OperationKind;
using Rejection = CandidateRejection;

const Precision F16 = Precision::F16{};
// The operands named in rejections: input 0, input 1 and the result.
const MemoryOperand LEFT = MemoryOperand::Input{0};
const MemoryOperand RIGHT = MemoryOperand::Input{1};
const MemoryOperand OUTPUT = MemoryOperand::Output{};

// Builds an operation with id 7 and output value 100. Its inputs are numbered 0 to inputs - 1, so
// 2 inputs give values 0 and 1.
graph::Operation operation(OperationKind kind, std::size_t inputs) {
  graph::Operation op{OperationId{7}, {}, {ValueId{100}}, std::move(kind)};
  for (std::size_t i = 0; i < inputs; ++i)
    op.inputs.push_back(ValueId{static_cast<std::uint32_t>(i)});
  return op;
}

// Each shape becomes an F16 tensor, row-major and replicated on one tile.
std::vector<TensorType> operands(std::initializer_list<TensorShape> shapes) {
  std::vector<TensorType> types;
  for (const TensorShape& shape : shapes)
    types.emplace_back(shape, F16, Layout::row_major(TensorTiling::replicated(1)));
  return types;
}

// The one candidate's verdict for the operation.
std::optional<Rejection> judge(const OperatorCandidate& candidate, const graph::Operation& op,
                               const std::vector<TensorType>& inputs, const TensorShape& output) {
  // A one-tile config whose candidate list holds only the given candidate, so the single
  // explanation belongs to it. at(0) throws if the list is empty.
  PipelineConfig config(1);
  config.operator_candidates = {candidate};
  const auto explained = explain_plans(op, inputs, output, config);
  EXPECT_EQ(explained.size(), 1u);
  return explained.at(0).rejection;
}

OperatorCandidate row_gelu(std::uint16_t tiles) {
  const TensorFormat rows{F16, Layout::row_sharded(tiles)};
  return pointwise_operator_candidate(MidOperator::Gelu{}, std::vector{rows}, rows);
}

TEST(ExplainPlans, NamesTheFirstFailingCheckOfTypicalRefusals) {
  const auto gemm = operation(OperationKind::Gemm{}, 2);
  const auto amp4 = amp_gemm_operator_candidate(F16, 64, 16, 4);
  // C = 4, R = 1: the left operand is copied to every tile, the right
  // operand and the result are split into 4 column parts.
  const auto columns4 =
      amp_grid_gemm_operator_candidate(F16, 64, 16, 4, 1, 4, AmpWeightLayout::Resident);

  // Fewer result rows than tiles.
  EXPECT_EQ(judge(amp4, gemm, operands({{2, 64}, {64, 64}}), {2, 64}),
            Rejection(Rejection::EmptyOutputShard{}));
  // 5 column blocks of 64 do not split into 4 parts.
  EXPECT_EQ(judge(columns4, gemm, operands({{8, 64}, {64, 320}}), {8, 320}),
            Rejection(Rejection::UnevenShards{RIGHT}));
  // 256 columns give 4 blocks of 64, one per column part, and no check refuses the plan.
  EXPECT_EQ(judge(columns4, gemm, operands({{8, 64}, {64, 256}}), {8, 256}), std::nullopt);
  // Transposes: the default candidates multiply untransposed operands; a
  // candidate with the same options is refused by the kernels' layouts.
  const auto transposed = operation(OperationKind::Gemm{{true, false}}, 2);
  EXPECT_EQ(judge(amp4, transposed, operands({{64, 8}, {64, 64}}), {8, 64}),
            Rejection(Rejection::OtherOptions{}));
  // Giving the candidate the operation's own transpose options passes the options check, so the
  // refusal now comes from the kernels' layouts.
  OperatorCandidate with_transpose = amp4;
  with_transpose.operator_ = MidOperator::Gemm{{true, false}, F16, AccumulationPrecision::F32};
  EXPECT_EQ(judge(with_transpose, transposed, operands({{64, 8}, {64, 64}}), {8, 64}),
            Rejection(Rejection::TransposedOperand{}));
  // Another kind of operation.
  EXPECT_EQ(judge(row_gelu(4), gemm, operands({{8, 64}, {64, 64}}), {8, 64}),
            Rejection(Rejection::OtherOperator{}));
}

TEST(ExplainPlans, ReportsLayoutAndAliasingRefusalsWithTheirOperand) {
  const auto add = operation(OperationKind::Add{}, 2);
  const TensorFormat rows{F16, Layout::row_sharded(4)};
  const auto row_add =
      pointwise_operator_candidate(MidOperator::Add{}, std::vector{rows, rows}, rows);
  // Both operands broadcast: no input can donate its storage to the result.
  EXPECT_EQ(judge(row_add, add, operands({{8, 1}, {1, 16}}), {8, 16}),
            Rejection(Rejection::NoAliasableInput{}));
  // A rank-1 result has no rows to split.
  EXPECT_EQ(judge(row_gelu(4), operation(OperationKind::Gelu{}, 1), operands({{16}}), {16}),
            Rejection(Rejection::UnusableLayout{
                OUTPUT, LayoutError::AxisOutOfRange{TensorAxis::FromEnd{2}, 1}}));

  // Rows in blocks of 64 without padding: 100 rows do not divide.
  const TensorFormat blocked{
      F16, Layout::row_major(
               TensorTiling{1, 1, {AxisTiling(TensorAxis::FromEnd{2}, 1, 64, Padding::Reject)}})};
  // The input must be split by rows in blocks of 64 with padding rejected, while the output is
  // row-sharded over 4 tiles.
  const auto blocked_gelu =
      pointwise_operator_candidate(MidOperator::Gelu{}, std::vector{blocked}, rows);
  EXPECT_EQ(
      judge(blocked_gelu, operation(OperationKind::Gelu{}, 1), operands({{100, 8}}), {100, 8}),
      Rejection(Rejection::UnusableLayout{LEFT, LayoutError::IndivisibleAxis{0, 100, 64}}));
  // The input on 1 tile and the result on 4.
  const OperatorCandidate spread(MidOperator::Gelu{},
                                 {OperandRequirement(TensorFormat{F16, Layout::row_sharded(1)}, 8)},
                                 OperandRequirement(rows, 8));
  EXPECT_EQ(judge(spread, operation(OperationKind::Gelu{}, 1), operands({{8, 8}}), {8, 8}),
            Rejection(Rejection::TileGroups{LEFT, 1, 4}));
  // Alignment 24 is not a power of two.
  OperatorCandidate misaligned = row_gelu(4);
  misaligned.output.alignment = 24;
  EXPECT_EQ(judge(misaligned, operation(OperationKind::Gelu{}, 1), operands({{8, 8}}), {8, 8}),
            Rejection(Rejection::Alignment{OUTPUT, 24}));
}

TEST(ExplainPlans, MarksUsableGridPlansThatNeedPreplacedOperands) {
  const auto gemm = operation(OperationKind::Gemm{}, 2);
  PipelineConfig config(4);
  const auto explained = explain_plans(gemm, operands({{8, 64}, {64, 256}}), {8, 256}, config);
  // The full default list for 4 tiles yields one explanation per candidate, in candidate order.
  ASSERT_EQ(explained.size(), config.operator_candidates.size());
  // The first default candidate is the resident grid GEMM with C = 4: its
  // left operand is copied to every tile.
  EXPECT_EQ(explained[0], (CandidateExplanation{0, std::nullopt, true}));
  // The plain AMP GEMM on 4 tiles takes operands in any layout.
  const auto amp = std::find(config.operator_candidates.begin(), config.operator_candidates.end(),
                             amp_gemm_operator_candidate(F16, 64, 16, 4));
  ASSERT_NE(amp, config.operator_candidates.end());
  // The position of the plain AMP GEMM in the list, which is also the index of its explanation.
  const auto index = static_cast<std::size_t>(amp - config.operator_candidates.begin());
  EXPECT_EQ(explained[index], (CandidateExplanation{index, std::nullopt, false}));
}

// The explanations agree with the matcher: a candidate is explained as
// usable exactly when `plans` lists it, and a plan check's rejection stands
// for the error `validate` returns.
struct AgreementCase {
  std::string name;
  OperationKind kind;
  std::vector<TensorShape> inputs;
  TensorShape output;
};

// Runs UsableExactlyWhenPlansListIt once for each AgreementCase listed below.
class ExplainAgreement : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(ExplainAgreement, UsableExactlyWhenPlansListIt) {
  const AgreementCase& c = GetParam();
  const auto op = operation(c.kind, c.inputs.size());
  std::vector<TensorType> inputs;
  for (const TensorShape& shape : c.inputs)
    inputs.emplace_back(shape, F16, Layout::row_major(TensorTiling::replicated(1)));
  // Each case is checked under several tile counts, because the default candidate list depends on
  // the count.
  for (std::uint16_t tiles : {1, 4, 6}) {
    const PipelineConfig config(tiles);
    const auto explained = explain_plans(op, inputs, c.output, config);
    const auto listed = plans(op, inputs, c.output, config);
    // Walks the plans list in step with the usable explanations, so plans must list usable
    // candidates in candidate order.
    std::size_t usable = 0;
    for (const CandidateExplanation& entry : explained) {
      const OperatorCandidate& candidate = config.operator_candidates[entry.candidate];
      const bool supported =
          operator_matches(c.kind, candidate.operator_) && candidate.supports(inputs, c.output);
      EXPECT_EQ(!entry.rejection.has_value(), supported) << tiles << " tiles: " << candidate;
      if (!entry.rejection) {
        // Guards the index below: more usable candidates than listed plans stops the test here.
        ASSERT_LT(usable, listed.size());
        EXPECT_EQ(listed[usable].operator_, candidate.operator_);
        EXPECT_EQ(listed[usable].requirements.inputs, candidate.inputs);
        ++usable;
      }
      // Only candidates of the right operator and arity can be turned into a plan to compare
      // check_plan with validate.
      if (!operator_matches(c.kind, candidate.operator_) ||
          candidate.inputs.size() != inputs.size())
        continue;
      // The inputs keep the operation's shapes but take the candidate's formats.
      std::vector<TensorType> planned;
      for (std::size_t i = 0; i < inputs.size(); ++i)
        planned.emplace_back(inputs[i].shape, candidate.inputs[i].format);
      const OperatorPlan plan{
          candidate.operator_, candidate.dispatch,
          OperatorRequirements{candidate.inputs, candidate.output, candidate.output_aliasing,
                               candidate.memory_relations}};
      const TensorType output(c.output, candidate.output.format);
      const auto checked = check_plan(plan, planned, output);
      const auto validated = plan.validate(planned, output);
      // check_plan and validate must succeed or fail together. On failure, plan_error maps the
      // rejection to validate's error, and the two must be equal.
      ASSERT_EQ(checked.has_value(), validated.has_value());
      if (!checked) {
        EXPECT_EQ(plan_error(checked.error()), validated.error());
      }
    }
    // Every listed plan must match a usable explanation.
    EXPECT_EQ(usable, listed.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ExplainAgreement,
    ::testing::Values(
        AgreementCase{"gemm", OperationKind::Gemm{}, {{8, 64}, {64, 256}}, {8, 256}},
        AgreementCase{"gemm_few_rows", OperationKind::Gemm{}, {{2, 64}, {64, 320}}, {2, 320}},
        AgreementCase{"gemm_batched", OperationKind::Gemm{}, {{3, 12, 64}, {64, 96}}, {3, 12, 96}},
        AgreementCase{
            "gemm_transposed", OperationKind::Gemm{{false, true}}, {{8, 64}, {96, 64}}, {8, 96}},
        AgreementCase{"gelu_rank1", OperationKind::Gelu{}, {{16}}, {16}},
        AgreementCase{"gelu", OperationKind::Gelu{}, {{12, 64}}, {12, 64}},
        AgreementCase{"add_broadcast", OperationKind::Add{}, {{12, 64}, {1, 64}}, {12, 64}},
        AgreementCase{"add_both_broadcast", OperationKind::Add{}, {{12, 1}, {1, 64}}, {12, 64}},
        AgreementCase{"attention",
                      OperationKind::FlashAttention{},
                      {{4, 16, 32}, {4, 16, 32}, {4, 16, 32}},
                      {4, 16, 32}}),
    testing_support::CaseName{});

TEST(ExplainCandidates, FindsOperationsInRepeatBodiesWithTheirShapes) {
  graph::ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {8, 64});
  const ValueId w = *graph.parameter("w", {64, 64});
  OperationId inner{0};
  const auto results =
      graph.repeat(2, {x}, {w}, {},
                   [&](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                       -> std::expected<std::vector<ValueId>, graph::GraphError> {
                     auto h = body.gemm(arguments.carried[0], arguments.invariants[0]);
                     if (!h) return std::unexpected(h.error());
                     // Records the id of the operation just added to the body, which is the GEMM.
                     inner = body.operations().back().id;
                     return std::vector{*h};
                   });
  ASSERT_TRUE(results.has_value());
  const PipelineConfig config(4);

  const auto explained = explain_candidates(graph, inner, config);
  ASSERT_TRUE(explained.has_value());
  // The repeat is the graph's last operation, and the GEMM is the first operation of its body.
  const graph::Operation& gemm =
      std::get<OperationKind::Repeat>(graph.operations().back().kind.variant)
          .repeat.body.operations.front();
  // The explanation for the body's GEMM equals explain_plans with the shapes it has inside the
  // body: x's {8, 64} and w's {64, 64}.
  EXPECT_EQ(*explained, explain_plans(gemm, operands({{8, 64}, {64, 64}}), {8, 64}, config));

  const OperationId unknown{99};
  // An id that no operation carries, not even inside a body, is reported as UnknownOperation with
  // that id.
  EXPECT_EQ(explain_candidates(graph, unknown, config).error(),
            ExplainError(ExplainError::UnknownOperation{unknown}));
}

}  // namespace
}  // namespace orvik::codegen::mid
