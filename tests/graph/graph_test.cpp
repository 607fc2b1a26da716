/*
 * Tests for building a ComputeGraph and inferring its shapes. Inputs and parameters get
 * consecutive ValueIds. Each builder call either records an operation with an inferred result
 * shape or returns a GraphError, and snapshot checks that a refused call leaves every table and
 * counter as it was. Table-driven cases cover the GEMM and FlashAttention shape rules, including
 * batch broadcasting, transposes and scale checks. The repeat tests build a nested Region through
 * a RegionBuilder callback and check identifier order, refusal order and that body values stay out
 * of the outer graph.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <tuple>

#include "case_name.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::graph {
namespace {

// Shorthand for the InvalidShape error that the shape rules return; the tables compare these
// messages by exact text.
GraphError invalid(std::string message) { return GraphError::InvalidShape{std::move(message)}; }

// Everything a refused call must leave untouched.
auto snapshot(const ComputeGraph& graph) {
  // The tuple includes the three next-identifier counters, so a refused call that used up an id
  // would make two snapshots differ even if no table changed.
  return std::make_tuple(graph.inputs(), graph.sequences(), graph.operations(), graph.outputs(),
                         graph.values(), graph.value_shapes(), graph.next_operation(),
                         graph.next_value(), graph.next_sequence());
}

// Host inputs and parameters share one ValueId counter, so x takes 0 and w takes 1, and a ValueId
// never issued has no shape.
TEST(Graph, InputsTakeConsecutiveIdentifiersAndShapes) {
  ComputeGraph graph;
  auto x = graph.host_input("x", {128, 256});
  auto w = graph.parameter("w", {256, 512});
  ASSERT_TRUE(x && w);
  EXPECT_EQ(*x, ValueId{0});
  EXPECT_EQ(*w, ValueId{1});
  ASSERT_EQ(graph.inputs().size(), 2u);
  EXPECT_EQ(graph.inputs()[0], (GraphInput{"x", GraphInputKind::Host, ValueId{0}, {128, 256}}));
  EXPECT_EQ(graph.inputs()[1].kind, GraphInputKind::Parameter);
  EXPECT_EQ(graph.value_shape(*w), (TensorShape{256, 512}));
  EXPECT_EQ(graph.value_shape(ValueId{7}), std::nullopt);
}

TEST(Graph, EmptyNamesAreRefusedWithoutChange) {
  ComputeGraph graph;
  ASSERT_TRUE(graph.host_input("x", {2}));
  const auto before = snapshot(graph);
  // Both empty names are refused before anything is recorded, and the snapshot comparison below
  // shows that neither call left a trace.
  EXPECT_EQ(graph.host_input("", {2}).error(), GraphError{GraphError::EmptyName{}});
  EXPECT_EQ(graph.value_sequence("", {ValueId{0}}).error(), GraphError{GraphError::EmptyName{}});
  EXPECT_EQ(snapshot(graph), before);
}

TEST(Graph, ShapeElements) {
  // An empty shape counts as a scalar with one element, and any zero extent gives zero elements.
  EXPECT_EQ(TensorShape{}.elements(), 1u);
  EXPECT_EQ((TensorShape{2, 0, 3}.elements()), 0u);
  EXPECT_EQ((TensorShape{1024, 4096, 3}.elements()), 1024u * 4096u * 3u);
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  // The product (2^32-1)^3 needs more than 64 bits, and the test expects it to clamp to the uint64
  // maximum rather than wrap.
  EXPECT_EQ((TensorShape{big, big, big}.elements()), std::numeric_limits<std::uint64_t>::max());
  const std::vector<int> extents{3, 4};
  // TensorShape can also be built from a vector of another integer type.
  EXPECT_EQ(TensorShape(extents), (TensorShape{3, 4}));
}

// One row of the GEMM table: the operand shapes, the transpose options, and either the inferred
// result shape or the exact error expected.
struct GemmCase {
  const char* name;
  TensorShape left;
  TensorShape right;
  GemmOptions options;
  std::expected<TensorShape, GraphError> expected;
};

class GemmShapes : public testing::TestWithParam<GemmCase> {};

TEST_P(GemmShapes, InfersOrRefuses) {
  const GemmCase& c = GetParam();
  ComputeGraph graph;
  // The left operand is a host input and the right a parameter, so they take ValueIds 0 and 1 in
  // every case.
  const ValueId left = *graph.host_input("l", c.left);
  const ValueId right = *graph.parameter("r", c.right);
  const auto before = snapshot(graph);
  auto result = graph.gemm_with_options(left, right, c.options);
  if (c.expected) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(graph.value_shape(*result), *c.expected);
    // The recorded operation keeps its operands in call order, left then right.
    EXPECT_EQ(graph.operations().back().inputs, (std::vector<ValueId>{left, right}));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected.error());
    // On refusal nothing may change, including the id counters inside the snapshot.
    EXPECT_EQ(snapshot(graph), before);
  }
}

const std::string RANK_MESSAGE = "GEMM inputs must have rank at least two";

// Worked example for broadcast_batches: the batch dims {1,3} and {5,1} broadcast pairwise to
// {5,3}, and the last two dims give M=8, K=16 and N=4, so the result is {5,3,8,4}. In
// transpose_left, the stored {16,8} is read as K x M.
INSTANTIATE_TEST_SUITE_P(
    Table, GemmShapes,
    testing::Values(
        GemmCase{"broadcast_batches", {1, 3, 8, 16}, {5, 1, 16, 4}, {}, TensorShape{5, 3, 8, 4}},
        GemmCase{"left_batch_only", {1, 3, 8, 16}, {16, 4}, {}, TensorShape{1, 3, 8, 4}},
        GemmCase{"plain", {8, 16}, {16, 4}, {false, false}, TensorShape{8, 4}},
        GemmCase{"transpose_left", {16, 8}, {16, 4}, {true, false}, TensorShape{8, 4}},
        GemmCase{"transpose_right", {8, 16}, {4, 16}, {false, true}, TensorShape{8, 4}},
        GemmCase{"transpose_both", {16, 8}, {4, 16}, {true, true}, TensorShape{8, 4}},
        GemmCase{"inner_mismatch",
                 {8, 16},
                 {8, 4},
                 {},
                 std::unexpected(invalid("GEMM inner dimensions do not match"))},
        GemmCase{"batch_mismatch",
                 {2, 8, 16},
                 {3, 16, 4},
                 {},
                 std::unexpected(invalid("dimensions 2 and 3 cannot be broadcast"))},
        GemmCase{"rank_one_left", {16}, {16, 4}, {}, std::unexpected(invalid(RANK_MESSAGE))},
        GemmCase{"rank_one_right", {8, 16}, {16}, {}, std::unexpected(invalid(RANK_MESSAGE))}),
    testing_support::CaseName{});

// Batch ranks 0 to 4 with broadcasting extents, under every transpose pair.
TEST(Graph, BatchedGemmUnderAllTransposes) {
  // Batch ranks run from 0 to 4 inclusive; bit 0 of flags transposes the left operand and bit 1
  // the right, so all four transpose pairs are tried.
  for (std::size_t batch_rank = 0; batch_rank <= 4; ++batch_rank) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool tl = flags & 1;
      const bool tr = flags & 2;
      std::vector<std::uint32_t> left, right, expected;
      for (std::size_t i = 0; i < batch_rank; ++i) {
        // With integer division the extents for i = 0..3 are 1, 32, 64 and 96. Each batch dim
        // gives the extent to one side and 1 to the other, alternating, so every dim has to
        // broadcast up to the extent.
        const std::uint32_t extent = static_cast<std::uint32_t>(1 + 127 * i / 4);
        left.push_back(i % 2 == 0 ? extent : 1);
        right.push_back(i % 2 == 0 ? 1 : extent);
        expected.push_back(extent);
      }
      const std::uint32_t m = 5, k = 7, n = 9;
      // With tl set, the left matrix is stored K x M instead of M x K, and with tr set the right
      // is stored N x K. The result is always M x N = 5 x 9.
      left.push_back(tl ? k : m);
      left.push_back(tl ? m : k);
      right.push_back(tr ? n : k);
      right.push_back(tr ? k : n);
      expected.push_back(m);
      expected.push_back(n);
      ComputeGraph graph;
      const ValueId l = *graph.host_input("l", TensorShape(left));
      const ValueId r = *graph.host_input("r", TensorShape(right));
      auto result = graph.gemm_with_options(l, r, {tl, tr});
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(graph.value_shape(*result), TensorShape(expected))
          << "batch rank " << batch_rank << " flags " << flags;
    }
  }
}

// Shapes align from the right. For a {4,1,3} and b {5,1}, 3 meets 1, 1 meets 5 and 4 stands alone,
// giving {4,5,3}. For a and c {2}, the last dim 2 meets 3, so the add is refused.
TEST(Graph, AddBroadcastsAndGeluKeepsShape) {
  ComputeGraph graph;
  const ValueId a = *graph.host_input("a", {4, 1, 3});
  const ValueId b = *graph.host_input("b", {5, 1});
  const ValueId c = *graph.host_input("c", {2});
  auto sum = graph.add(a, b);
  ASSERT_TRUE(sum);
  EXPECT_EQ(graph.value_shape(*sum), (TensorShape{4, 5, 3}));
  EXPECT_EQ(graph.add(a, c).error(), invalid("dimensions 3 and 2 cannot be broadcast"));
  auto g = graph.gelu(*sum);
  ASSERT_TRUE(g);
  EXPECT_EQ(graph.value_shape(*g), (TensorShape{4, 5, 3}));
  EXPECT_EQ(graph.operations().back().kind, OperationKind{OperationKind::Gelu{}});
}

TEST(Graph, UnknownOperandsAreReportedInOperandOrder) {
  ComputeGraph graph;
  const ValueId a = *graph.host_input("a", {2, 2});
  const auto before = snapshot(graph);
  // Each builder checks its operands left to right and reports the first unknown one; both gemm
  // operands are unknown here, and the error names ValueId 5.
  EXPECT_EQ(graph.gemm(ValueId{5}, ValueId{6}).error(),
            GraphError{GraphError::UnknownValue{ValueId{5}}});
  EXPECT_EQ(graph.add(a, ValueId{6}).error(), GraphError{GraphError::UnknownValue{ValueId{6}}});
  EXPECT_EQ(graph.gelu(ValueId{9}).error(), GraphError{GraphError::UnknownValue{ValueId{9}}});
  // set_outputs checks the whole list before replacing anything: a is known but ValueId 3 is not,
  // so the call fails.
  EXPECT_EQ(graph.set_outputs({a, ValueId{3}}).error(),
            GraphError{GraphError::UnknownValue{ValueId{3}}});
  EXPECT_EQ(snapshot(graph), before);
}

TEST(Graph, SetOutputsReplacesAndKeepsDuplicates) {
  ComputeGraph graph;
  const ValueId a = *graph.host_input("a", {2});
  const ValueId b = *graph.gelu(a);
  // A later set_outputs replaces the earlier list rather than appending to it.
  ASSERT_TRUE(graph.set_outputs({b}));
  ASSERT_TRUE(graph.set_outputs({a, a}));
  EXPECT_EQ(graph.outputs(), (std::vector<ValueId>{a, a}));
}

// One row of the attention table: the query, key and value shapes, the options, and the expected
// result or error.
struct AttentionCase {
  const char* name;
  TensorShape query, key, value;
  AttentionOptions options;
  std::expected<TensorShape, GraphError> expected;
};

class AttentionShapes : public testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionShapes, InfersOrRefuses) {
  const AttentionCase& c = GetParam();
  ComputeGraph graph;
  const ValueId q = *graph.host_input("q", c.query);
  const ValueId k = *graph.host_input("k", c.key);
  const ValueId v = *graph.host_input("v", c.value);
  const auto before = snapshot(graph);
  auto result = graph.flash_attention_with_options(q, k, v, c.options);
  if (c.expected) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(graph.value_shape(*result), *c.expected);
  } else {
    EXPECT_EQ(result.error(), c.expected.error());
    EXPECT_EQ(snapshot(graph), before);
  }
}

// Builds options with an explicit scale and causal masking off.
AttentionOptions scaled(float scale) { return {AttentionScale::value(scale), false}; }
const std::string SCALE_MESSAGE = "attention scale must be finite and positive";

// The result takes the query's rows and the value's columns. Query and key must share their last
// (head) dim, and key and value their row (sequence) dim. For query_batch the batch {3} comes from
// the query, giving {3,6,5}; in key_batch_causal the batch {2} comes from the key.
INSTANTIATE_TEST_SUITE_P(
    Table, AttentionShapes,
    testing::Values(
        AttentionCase{"plain", {4, 8}, {4, 8}, {4, 8}, {}, TensorShape{4, 8}},
        AttentionCase{"query_batch", {3, 6, 8}, {10, 8}, {10, 5}, {}, TensorShape{3, 6, 5}},
        AttentionCase{"key_batch_causal",
                      {6, 8},
                      {2, 10, 8},
                      {10, 5},
                      {AttentionScale{}, true},
                      TensorShape{2, 6, 5}},
        AttentionCase{
            "explicit_scale", {6, 8}, {10, 8}, {10, 5}, scaled(0.125f), TensorShape{6, 5}},
        AttentionCase{
            "rank_one_query",
            {6},
            {10, 8},
            {10, 5},
            {},
            std::unexpected(invalid("FlashAttention inputs must have rank at least two"))},
        AttentionCase{
            "head_mismatch",
            {6, 8},
            {10, 7},
            {10, 5},
            {},
            std::unexpected(invalid("FlashAttention head or sequence dimensions do not match"))},
        AttentionCase{
            "sequence_mismatch",
            {6, 8},
            {10, 8},
            {9, 5},
            {},
            std::unexpected(invalid("FlashAttention head or sequence dimensions do not match"))},
        AttentionCase{"batch_mismatch",
                      {2, 6, 8},
                      {3, 10, 8},
                      {10, 5},
                      {},
                      std::unexpected(invalid("dimensions 2 and 3 cannot be broadcast"))},
        AttentionCase{"zero_scale",
                      {6, 8},
                      {10, 8},
                      {10, 5},
                      scaled(0.0f),
                      std::unexpected(invalid(SCALE_MESSAGE))},
        AttentionCase{"negative_scale",
                      {6, 8},
                      {10, 8},
                      {10, 5},
                      scaled(-1.0f),
                      std::unexpected(invalid(SCALE_MESSAGE))},
        AttentionCase{"infinite_scale",
                      {6, 8},
                      {10, 8},
                      {10, 5},
                      scaled(std::numeric_limits<float>::infinity()),
                      std::unexpected(invalid(SCALE_MESSAGE))},
        AttentionCase{"nan_scale",
                      {6, 8},
                      {10, 8},
                      {10, 5},
                      scaled(std::nanf("")),
                      std::unexpected(invalid(SCALE_MESSAGE))}),
    testing_support::CaseName{});

TEST(Graph, AttentionScaleComparesBitForBit) {
  EXPECT_EQ(AttentionScale::value(0.5f), AttentionScale::value(0.5f));
  // Equality is on the float's bits, so positive and negative zero differ.
  EXPECT_NE(AttentionScale::value(0.0f), AttentionScale::value(-0.0f));
  EXPECT_EQ(AttentionScale::value(0.25f).as_value(), 0.25f);
  EXPECT_EQ(AttentionScale{}.as_value(), std::nullopt);
  // The default scale holds no value and differs from an explicit 1.0.
  EXPECT_NE(AttentionScale{}, AttentionScale::value(1.0f));
}

TEST(Graph, InferShapeRefusesWrongArityAndRepeats) {
  // infer_shape works on a shape map alone. Add with a single input is an arity error, and a Gelu
  // whose one input has no entry in the map is reported the same way.
  const std::map<ValueId, TensorShape> shapes{{ValueId{0}, {2, 2}}};
  const std::vector<ValueId> one{ValueId{0}};
  EXPECT_EQ(infer_shape(OperationKind::Add{}, one, shapes).error(), invalid("wrong input arity"));
  const std::vector<ValueId> missing{ValueId{1}};
  EXPECT_EQ(infer_shape(OperationKind::Gelu{}, missing, shapes).error(),
            invalid("wrong input arity"));
  // Repeat is refused here because its result shapes come from the carried values, not from
  // operands.
  EXPECT_EQ(infer_shape(OperationKind::Repeat{}, one, shapes).error(),
            invalid("repeat result shapes are defined by carried values"));
}

TEST(Graph, SequencesCheckMembersAndShapes) {
  ComputeGraph graph;
  const ValueId a = *graph.host_input("a", {2, 3});
  const ValueId b = *graph.host_input("b", {2, 3});
  const ValueId c = *graph.host_input("c", {3, 2});
  const auto before = snapshot(graph);
  // The third member c is {3,2} while a is {2,3}, so SequenceShape carries its position, 2.
  EXPECT_EQ(graph.value_sequence("s", {a, b, c}).error(), GraphError{GraphError::SequenceShape{2}});
  EXPECT_EQ(graph.value_sequence("s", {a, ValueId{9}}).error(),
            GraphError{GraphError::UnknownValue{ValueId{9}}});
  EXPECT_EQ(snapshot(graph), before);
  // An empty member list is accepted and takes sequence id 0, which shows that the two refused
  // calls used up no sequence id.
  EXPECT_EQ(graph.value_sequence("empty", {}), ValueSequenceId{0});
  EXPECT_EQ(graph.value_sequence("s", {a, b}), ValueSequenceId{1});
  EXPECT_EQ(graph.sequences()[1], (ValueSequence{ValueSequenceId{1}, "s", {a, b}}));
}

// A graph with a carried accumulator, an invariant weight and an iterated
// input sequence.
struct RepeatFixture : testing::Test {
  // Fields initialize in declaration order, so acc, weight, x0 and x1 take ValueIds 0 to 3 and xs
  // takes sequence id 0; the tests rely on these numbers.
  ComputeGraph graph;
  ValueId acc = *graph.host_input("acc", {4, 8});
  ValueId weight = *graph.parameter("w", {8, 8});
  ValueId x0 = *graph.host_input("x0", {4, 8});
  ValueId x1 = *graph.host_input("x1", {4, 8});
  ValueSequenceId xs = *graph.value_sequence("xs", {x0, x1});

  // One step multiplies the carried accumulator by the invariant weight, adds the current member
  // of the iterated sequence and yields the sum as the new accumulator. ORVIK_TRY returns early
  // from the lambda with the error if a builder call fails.
  static RepeatBody step() {
    return [](RegionBuilder& body,
              const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
      ORVIK_TRY(product, body.gemm(args.carried[0], args.invariants[0]));
      ORVIK_TRY(sum, body.add(product, args.iterated[0]));
      return std::vector<ValueId>{sum};
    };
  }
};

TEST_F(RepeatFixture, BuildsRegionWithFreshIdentifiers) {
  // Worked trace: the body arguments take ValueIds 4 (carried), 5 (invariant) and 6 (iterated),
  // the gemm result takes 7, the add takes 8, and the repeat's own result takes 9.
  auto results = graph.repeat(2, {acc}, {weight}, {xs}, step());
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(graph.value_shape(results->front()), (TensorShape{4, 8}));

  const Operation& op = graph.operations().back();
  // Iterated sequences are recorded in the Repeat itself, not among the operation's inputs, which
  // hold the carried values and then the invariants.
  EXPECT_EQ(op.inputs, (std::vector<ValueId>{acc, weight}));
  const auto* kind = op.kind.get_if<OperationKind::Repeat>();
  ASSERT_NE(kind, nullptr);
  const Repeat& repeat = kind->repeat;
  EXPECT_EQ(repeat.count, 2u);
  EXPECT_EQ(repeat.carried_inputs, 1u);
  EXPECT_EQ(repeat.invariant_inputs, 1u);
  EXPECT_EQ(repeat.iterated_inputs, (std::vector<ValueSequenceId>{xs}));
  // Arguments come right after the inputs, then body results, then the
  // repeat's own result; body operations precede the repeat.
  EXPECT_EQ(repeat.body.arguments, (std::vector<ValueId>{ValueId{4}, ValueId{5}, ValueId{6}}));
  ASSERT_EQ(repeat.body.operations.size(), 2u);
  // Body operations draw from the same operation counter first, so they are 0 and 1 and the repeat
  // itself is 2.
  EXPECT_EQ(repeat.body.operations[0].id, OperationId{0});
  EXPECT_EQ(repeat.body.operations[1].results, (std::vector<ValueId>{ValueId{8}}));
  EXPECT_EQ(repeat.body.yields, (std::vector<ValueId>{ValueId{8}}));
  EXPECT_EQ(op.id, OperationId{2});
  EXPECT_EQ(results->front(), ValueId{9});
  // Five body shapes: the three arguments plus the two body results.
  EXPECT_EQ(repeat.body.value_shapes.size(), 5u);
  // Body values stay out of the graph's own tables.
  EXPECT_FALSE(graph.values().contains(ValueId{8}));
  EXPECT_EQ(graph.value_shape(ValueId{8}), std::nullopt);
}

// Each call breaks one rule fewer than the call before, so the errors show the check order: count,
// carried values, invariants, sequence ids, sequence length, then yield arity.
TEST_F(RepeatFixture, RefusalsInCheckOrder) {
  auto yield_nothing = [](RegionBuilder&, const RepeatArguments&)
      -> std::expected<std::vector<ValueId>, GraphError> { return std::vector<ValueId>{}; };
  // A zero count is reported first even though the carried value and the sequence are also
  // unknown.
  EXPECT_EQ(graph.repeat(0, {ValueId{99}}, {}, {ValueSequenceId{7}}, step()).error(),
            GraphError{GraphError::EmptyRepeat{}});
  EXPECT_EQ(graph.repeat(2, {ValueId{99}}, {}, {}, step()).error(),
            GraphError{GraphError::UnknownValue{ValueId{99}}});
  EXPECT_EQ(graph.repeat(2, {acc}, {ValueId{98}}, {}, step()).error(),
            GraphError{GraphError::UnknownValue{ValueId{98}}});
  EXPECT_EQ(graph.repeat(2, {acc}, {weight}, {ValueSequenceId{7}}, step()).error(),
            GraphError{GraphError::UnknownSequence{ValueSequenceId{7}}});
  // xs has two members but three iterations are asked for, so ShortSequence records 2 available
  // and 3 required.
  EXPECT_EQ(graph.repeat(3, {acc}, {weight}, {xs}, step()).error(),
            GraphError(GraphError::ShortSequence{xs, 2, 3}));
  // Two carried values require two yields, and this body yields none.
  EXPECT_EQ(graph.repeat(2, {acc, acc}, {weight}, {xs}, yield_nothing).error(),
            GraphError(GraphError::YieldArity{2, 0}));
}

TEST_F(RepeatFixture, BodyErrorsAndYieldChecksLeaveNoOperation) {
  const std::size_t operations = graph.operations().size();
  const auto values = graph.values();
  // The body names an outer value directly.
  auto outer = [&](RegionBuilder& body,
                   const RepeatArguments&) -> std::expected<std::vector<ValueId>, GraphError> {
    // acc belongs to the outer graph, so the body builder does not know it.
    ORVIK_TRY(sum, body.add(acc, acc));
    return std::vector<ValueId>{sum};
  };
  EXPECT_EQ(graph.repeat(2, {acc}, {}, {}, outer).error(),
            GraphError{GraphError::UnknownValue{acc}});
  // A yield of the wrong shape, and a yield that is no body value.
  auto transposed =
      [](RegionBuilder& body,
         const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
    // Worked example: carried[0] is {4,4}, still {4,4} when transposed, and times b {4,8} it gives
    // {4,8}. Yield 0 matches its carried shape, but yield 1 does not match carried[1]'s {4,4}, so
    // the error names index 1.
    ORVIK_TRY(t, body.gemm_with_options(args.carried[0], args.invariants[0], {true, false}));
    return std::vector<ValueId>{args.carried[0], t};
  };
  ComputeGraph square;
  const ValueId a = *square.host_input("a", {4, 4});
  const ValueId b = *square.host_input("b", {4, 8});
  EXPECT_EQ(square.repeat(1, {a, a}, {b}, {}, transposed).error(),
            GraphError{GraphError::YieldShape{1}});
  auto foreign = [&](RegionBuilder&,
                     const RepeatArguments&) -> std::expected<std::vector<ValueId>, GraphError> {
    // acc has the right shape but is not a body value, so yield 0 is refused.
    return std::vector<ValueId>{acc};
  };
  EXPECT_EQ(graph.repeat(1, {acc}, {}, {}, foreign).error(), GraphError{GraphError::YieldShape{0}});
  // None of the refused repeats on graph added an operation or a value.
  EXPECT_EQ(graph.operations().size(), operations);
  EXPECT_EQ(graph.values(), values);
}

TEST_F(RepeatFixture, LongerSequencesAndDirectYields) {
  // Yields the carried arguments unchanged, so the body records no operations.
  auto identity = [](RegionBuilder&, const RepeatArguments& args)
      -> std::expected<std::vector<ValueId>, GraphError> { return args.carried; };
  // A sequence longer than the count is accepted; only a shorter one is refused.
  auto results = graph.repeat(1, {acc}, {}, {xs}, identity);
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(graph.value_shape(results->front()), (TensorShape{4, 8}));
}

// Body operations take the graph's checks and shape rules, applied to the
// body's own values: their operands are the body's invariant arguments, one
// per shape, unless `outer` names an operand replaced by the outer value
// itself, which the body cannot see. The graph's inputs are the carried
// state (ValueId 0) and then the operands (ValueId 1 on).
struct RegionCase {
  const char* name;
  bool attention;
  std::vector<TensorShape> operands;
  AttentionOptions options;
  std::optional<std::size_t> outer;
  std::expected<TensorShape, GraphError> expected;
};

class RegionOperations : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionOperations, InferOrRefuseAsOnTheGraph) {
  const RegionCase& c = GetParam();
  ComputeGraph graph;
  const ValueId state = *graph.host_input("state", {1});
  std::vector<ValueId> outer;
  // Outer operands take ValueIds 1 onward, after state, which matches the ids named in the table's
  // UnknownValue errors.
  for (const TensorShape& shape : c.operands) outer.push_back(*graph.host_input("x", shape));
  std::vector<ValueId> operands;
  auto body = [&](RegionBuilder& region,
                  const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
    // The invariant arguments are the body's own ids for the outer operands.
    operands = args.invariants;
    // Putting back the outer ValueId makes the body builder see a value it does not own.
    if (c.outer) operands[*c.outer] = outer[*c.outer];
    auto result =
        !c.attention ? region.gelu(operands[0])
        : c.options == AttentionOptions{}
            ? region.flash_attention(operands[0], operands[1], operands[2])
            : region.flash_attention_with_options(operands[0], operands[1], operands[2], c.options);
    if (!result) {
      // A refused body builder call must leave the region's operation list empty.
      EXPECT_TRUE(region.operations().empty());
      return std::unexpected(result.error());
    }
    return args.carried;
  };
  // One iteration with no sequences; the single carried state is yielded back unchanged.
  auto results = graph.repeat(1, {state}, outer, {}, body);
  if (!c.expected) {
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), c.expected.error());
    // A body error aborts the whole repeat, so the outer graph gains no operation.
    EXPECT_TRUE(graph.operations().empty());
    return;
  }
  ASSERT_TRUE(results) << results.error();
  const Region& region =
      graph.operations().back().kind.get_if<OperationKind::Repeat>()->repeat.body;
  ASSERT_EQ(region.operations.size(), 1u);
  const Operation& op = region.operations[0];
  // operands holds what the body actually passed, so this checks the recorded operand order.
  EXPECT_EQ(op.inputs, operands);
  const OperationKind kind =
      c.attention ? OperationKind{OperationKind::FlashAttention{c.options}} : OperationKind::Gelu{};
  EXPECT_EQ(op.kind, kind);
  EXPECT_EQ(region.value_shapes.at(op.results.at(0)), *c.expected);
}

const std::string HEAD_MESSAGE = "FlashAttention head or sequence dimensions do not match";

// The cases mirror the graph-level rules applied inside a body. gelu_of_outer_value names ValueId
// 1, the first operand after state, and attention_outer_key names ValueId 2, the key.
INSTANTIATE_TEST_SUITE_P(
    Table, RegionOperations,
    testing::Values(
        RegionCase{"gelu", false, {{3, 5}}, {}, {}, TensorShape{3, 5}},
        RegionCase{"gelu_of_outer_value",
                   false,
                   {{3, 5}},
                   {},
                   0,
                   std::unexpected(GraphError::UnknownValue{ValueId{1}})},
        RegionCase{"attention", true, {{3, 6, 8}, {10, 8}, {10, 5}}, {}, {}, TensorShape{3, 6, 5}},
        RegionCase{"attention_causal_scaled",
                   true,
                   {{6, 8}, {2, 10, 8}, {10, 5}},
                   {AttentionScale::value(0.125f), true},
                   {},
                   TensorShape{2, 6, 5}},
        // The unknown key is reported before the head widths are compared.
        RegionCase{"attention_outer_key",
                   true,
                   {{6, 8}, {10, 7}, {10, 5}},
                   {},
                   1,
                   std::unexpected(GraphError::UnknownValue{ValueId{2}})},
        RegionCase{"attention_rank_one",
                   true,
                   {{6}, {10, 8}, {10, 5}},
                   {},
                   {},
                   std::unexpected(invalid("FlashAttention inputs must have rank at least two"))},
        RegionCase{"attention_head_mismatch",
                   true,
                   {{6, 8}, {10, 7}, {10, 5}},
                   {},
                   {},
                   std::unexpected(invalid(HEAD_MESSAGE))},
        RegionCase{"attention_sequence_mismatch",
                   true,
                   {{6, 8}, {10, 8}, {9, 5}},
                   {},
                   {},
                   std::unexpected(invalid(HEAD_MESSAGE))},
        RegionCase{"attention_batch_mismatch",
                   true,
                   {{2, 6, 8}, {3, 10, 8}, {10, 5}},
                   {},
                   {},
                   std::unexpected(invalid("dimensions 2 and 3 cannot be broadcast"))},
        RegionCase{"attention_zero_scale",
                   true,
                   {{6, 8}, {10, 8}, {10, 5}},
                   scaled(0.0f),
                   {},
                   std::unexpected(invalid(SCALE_MESSAGE))}),
    testing_support::CaseName{});

TEST(Graph, ErrorsPrintAsVariantWithFields) {
  // Each error prints as its variant name, followed by its fields in braces when it has any, with
  // ids shown as Name(n) and strings quoted.
  const std::vector<std::pair<GraphError, std::string>> cases{
      {GraphError::EmptyName{}, "EmptyName"},
      {GraphError::UnknownValue{ValueId{3}}, "UnknownValue { value: ValueId(3) }"},
      {GraphError::ShortSequence{ValueSequenceId{1}, 2, 3},
       "ShortSequence { sequence: ValueSequenceId(1), available: 2, required: 3 }"},
      {invalid("wrong input arity"), "InvalidShape { message: \"wrong input arity\" }"},
  };
  for (const auto& [error, text] : cases) {
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), text);
  }
}

}  // namespace
}  // namespace orvik::codegen::graph
