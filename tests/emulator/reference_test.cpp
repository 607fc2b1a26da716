/*
 * Checks the reference evaluator, which runs a ComputeGraph on named input tensors and returns,
 * for each graph output, a ReferenceValue holding exact values and an error bound for each
 * element. The bound grows from the precisions that a ValuePrecisions map assigns to values. A
 * GEMM adds a term for its F32 sum and for rounding into its stored precision; a GELU scales its
 * input's bound and adds its own rounding; an add sums its operands' bounds. compare() checks
 * emulated output against a ReferenceValue and accepts differences of up to twice the bound.
 * Missing or misshaped inputs, unsupported operations and oversized results come back as
 * ReferenceError values.
 */
#include "orvik/emulator/reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "case_name.hpp"
#include "orvik/emulator/numeric.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::emulator {
namespace {

using codegen::graph::ComputeGraph;
using codegen::graph::GemmOptions;
using codegen::graph::GraphError;
using codegen::graph::RegionBuilder;
using codegen::graph::RepeatArguments;
using codegen::graph::TensorShape;
using codegen::graph::ValueId;
using codegen::mid::Precision;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
// F16 and F32 precisions, used below as entries of ValuePrecisions maps.
const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// The single output of `graph`, evaluated exactly.
ReferenceValue evaluate_one(const ComputeGraph& graph, const InputTensors& inputs,
                            const ValuePrecisions& precisions = {}) {
  auto outputs = evaluate(graph, inputs, precisions);
  EXPECT_TRUE(outputs) << outputs.error();
  EXPECT_EQ(outputs ? outputs->size() : 0u, 1u);
  // Falls back to an empty ReferenceValue, so a failed evaluation is reported by the EXPECTs above
  // and the caller's own checks then fail instead of reading a missing output.
  return outputs && outputs->size() == 1 ? outputs->front() : ReferenceValue{};
}

struct GemmCase {
  const char* name;
  // Two transpose flags: the "left" case pairs {true, false} with A_T, so the first flag marks the
  // left operand as stored transposed and the second the right.
  GemmOptions options;
  Tensor left;
  Tensor right;
};

class ReferenceGemm : public ::testing::TestWithParam<GemmCase> {};

// A = [[1, 2, 3], [4, 5, 6]] and B = [[7, 8], [9, 10], [11, 12]], each stored
// as given or transposed.
TEST_P(ReferenceGemm, MultipliesTheMatricesTheOptionsName) {
  const GemmCase& c = GetParam();
  ComputeGraph g;
  const auto a = *g.host_input("a", c.left.shape);
  const auto b = *g.parameter("b", c.right.shape);
  ASSERT_TRUE(g.set_outputs({*g.gemm_with_options(a, b, c.options)}));
  const auto out = evaluate_one(g, {{"a", c.left}, {"b", c.right}});
  // Every layout multiplies the same matrices: 1*7 + 2*9 + 3*11 = 58, 1*8 + 2*10 + 3*12 = 64, 4*7
  // + 5*9 + 6*11 = 139 and 4*8 + 5*10 + 6*12 = 154.
  EXPECT_EQ(out.value, (Tensor{{2, 2}, {58, 64, 139, 154}}));
  // Exactly stored with a K below one block: only the F32 sum's term.
  const std::vector<double> magnitude{58, 64, 139, 154};
  ASSERT_EQ(out.bound.size(), 4u);
  // With no precision given and K = 3, each bound is 3 * 2^-24 times the result's magnitude, for
  // example 3 * 2^-24 * 58 for the first element.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(out.bound[i], 3 * 0x1p-24 * magnitude[i]);
}

const Tensor A{{2, 3}, {1, 2, 3, 4, 5, 6}};
const Tensor A_T{{3, 2}, {1, 4, 2, 5, 3, 6}};
const Tensor B{{3, 2}, {7, 8, 9, 10, 11, 12}};
const Tensor B_T{{2, 3}, {7, 9, 11, 8, 10, 12}};

INSTANTIATE_TEST_SUITE_P(Transposes, ReferenceGemm,
                         ::testing::Values(GemmCase{"plain", {false, false}, A, B},
                                           GemmCase{"left", {true, false}, A_T, B},
                                           GemmCase{"right", {false, true}, A, B_T},
                                           GemmCase{"both", {true, true}, A_T, B_T}),
                         testing_support::CaseName{});

TEST(Reference, GemmBroadcastsBatches) {
  // Left batch [2, 1] of rows [1, 2] and [3, 4]; right batch [3] of columns
  // [1, 0], [0, 1], [1, 1]: result[i][j] = left_i . right_j.
  ComputeGraph g;
  // Batch dimensions [2, 1] and [3] broadcast to [2, 3], and each [1, 2] by [2, 1] product is [1,
  // 1], so the result shape is [2, 3, 1, 1].
  const auto a = *g.host_input("a", {2, 1, 1, 2});
  const auto b = *g.parameter("b", {3, 2, 1});
  ASSERT_TRUE(g.set_outputs({*g.gemm(a, b)}));
  const auto out = evaluate_one(
      g, {{"a", Tensor{{2, 1, 1, 2}, {1, 2, 3, 4}}}, {"b", Tensor{{3, 2, 1}, {1, 0, 0, 1, 1, 1}}}});
  // Row [1, 2] against the three columns gives 1, 2 and 3; row [3, 4] gives 3, 4 and 7.
  EXPECT_EQ(out.value, (Tensor{{2, 3, 1, 1}, {1, 2, 3, 3, 4, 7}}));
}

TEST(Reference, GeluIsExact) {
  ComputeGraph g;
  const auto x = *g.host_input("x", {3});
  const auto y = *g.gelu(x);
  ASSERT_TRUE(g.set_outputs({y}));
  // Only y gets a precision (F16); x is exact, so the bound comes only from rounding the GELU.
  const auto out = evaluate_one(g, {{"x", Tensor{{3}, {0.0, 1.0, -1.0}}}}, {{y, F16}});
  EXPECT_EQ(out.value, (Tensor{{3}, {0.0, gelu_exact(1.0), gelu_exact(-1.0)}}));
  EXPECT_NEAR(out.value.values[1], 0.8413447460685429, 1e-15);
  for (std::size_t i = 0; i < 3; ++i) {
    // 2^-11 is F16's unit roundoff and 2^-24 its smallest subnormal; at input 0 the value is 0 and
    // the bound is just 2^-24.
    EXPECT_DOUBLE_EQ(out.bound[i], 0x1p-11 * std::fabs(out.value.values[i]) + 0x1p-24);
  }
}

TEST(Reference, AddBroadcastsBothSides) {
  ComputeGraph g;
  const auto a = *g.host_input("a", {2, 1});
  const auto b = *g.host_input("b", {3});
  ASSERT_TRUE(g.set_outputs({*g.add(a, b)}));
  const auto out =
      evaluate_one(g, {{"a", Tensor{{2, 1}, {1, 2}}}, {"b", Tensor{{3}, {10, 20, 30}}}});
  EXPECT_EQ(out.value, (Tensor{{2, 3}, {11, 21, 31, 12, 22, 32}}));
  // With no precisions given the sum is exact, so every bound stays zero.
  EXPECT_EQ(out.bound, std::vector<double>(6, 0.0));
}

TEST(Reference, BoundsFollowEachOperationsRule) {
  // x [1, 65] and W [65, 1] of ones: a GEMM of two inner blocks stored in
  // F16, its GELU in F16, and the sum of two such GELUs in F32.
  ComputeGraph g;
  const auto x = *g.host_input("x", {1, 65});
  const auto w = *g.parameter("W", {65, 1});
  const auto product = *g.gemm(x, w);
  const auto activated = *g.gelu(product);
  const auto sum = *g.add(activated, activated);
  ASSERT_TRUE(g.set_outputs({product, activated, sum}));
  const auto outputs = evaluate(g,
                                {{"x", Tensor{{1, 65}, std::vector<double>(65, 1.0)}},
                                 {"W", Tensor{{65, 1}, std::vector<double>(65, 1.0)}}},
                                {{product, F16}, {activated, F16}, {sum, F32}});
  ASSERT_TRUE(outputs) << outputs.error();
  // The product of 65 ones is 65, summed over two blocks of 64: two F16 roundings of 2^-11 plus
  // 2^-24 for each of the 65 summed terms, scaled by 65, plus 2^-24 for each of the two stores.
  const double e_product = (2 * 0x1p-11 + 65 * 0x1p-24) * 65 + 2 * 0x1p-24;
  const double y = gelu_exact(65.0);
  // The GELU carries its input's bound scaled by 1.13, just above the steepest slope of GELU
  // (about 1.129), then adds its own F16 rounding of y and 2^-24.
  const double e_gelu = 1.13 * e_product + 0x1p-11 * y + 0x1p-24;
  // Adding activated to itself carries both operands' bounds, adds F32 rounding relative to the
  // result 2y, and adds 2^-149, F32's smallest subnormal.
  const double e_sum = 2 * e_gelu + 0x1p-24 * 2 * y + 0x1p-149;
  EXPECT_DOUBLE_EQ((*outputs)[0].bound.at(0), e_product);
  EXPECT_DOUBLE_EQ((*outputs)[1].bound.at(0), e_gelu);
  EXPECT_DOUBLE_EQ((*outputs)[2].bound.at(0), e_sum);
  EXPECT_DOUBLE_EQ((*outputs)[2].value.values.at(0), 2 * y);
}

TEST(Reference, GemmBoundPropagatesOperandBounds) {
  // (a + ea)(b + eb) - ab over K = 2 with |a| = 2, |b| = 3 and ea = eb from
  // a F16 GELU of a positive input: ea = u |a| + t each.
  ComputeGraph g;
  const auto x = *g.host_input("x", {1, 2});
  const auto w = *g.parameter("W", {2, 1});
  const auto gx = *g.gelu(x);
  const auto gw = *g.gelu(w);
  ASSERT_TRUE(g.set_outputs({*g.gemm(gx, gw)}));
  const auto out = evaluate_one(g, {{"x", Tensor{{1, 2}, {4, 4}}}, {"W", Tensor{{2, 1}, {5, 5}}}},
                                {{gx, F16}, {gw, F16}});
  // Both operands are GELUs stored in F16, so each has the bound u|a| + 2^-24 with u = 2^-11.
  const double a = gelu_exact(4.0);
  const double b = gelu_exact(5.0);
  const double ea = 0x1p-11 * a + 0x1p-24;
  const double eb = 0x1p-11 * b + 0x1p-24;
  EXPECT_DOUBLE_EQ(out.value.values.at(0), 2 * a * b);
  // Each of the K = 2 product terms is off by at most ea b + a eb + ea eb. The GEMM itself has no
  // precision, so only its F32 sum term, 2 * 2^-24 times |2ab|, is added.
  EXPECT_DOUBLE_EQ(out.bound.at(0), 2 * (ea * b + a * eb + ea * eb) + 2 * 0x1p-24 * 2 * a * b);
}

TEST(Reference, RepeatFeedsCarriedValuesBack) {
  // c' = c + inv + s[i] and d' = c (the yields read the iteration's
  // arguments, not the updated ones), three iterations over a sequence of
  // four.
  ComputeGraph g;
  const auto c = *g.host_input("c", {1, 2});
  const auto d = *g.host_input("d", {1, 2});
  const auto inv = *g.parameter("inv", {1, 2});
  std::vector<ValueId> members;
  for (const char* name : {"s0", "s1", "s2", "s3"}) members.push_back(*g.host_input(name, {1, 2}));
  const auto s = *g.value_sequence("s", members);
  const auto results =
      g.repeat(3, {c, d}, {inv}, {s},
               [](RegionBuilder& body,
                  const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
                 ORVIK_TRY(partial, body.add(args.carried[0], args.invariants[0]));
                 ORVIK_TRY(next, body.add(partial, args.iterated[0]));
                 return std::vector<ValueId>{next, args.carried[0]};
               });
  ASSERT_TRUE(results) << results.error();
  ASSERT_TRUE(g.set_outputs(*results));
  const auto outputs = evaluate(g,
                                {{"c", Tensor{{1, 2}, {1, 2}}},
                                 {"d", Tensor{{1, 2}, {-1, -1}}},
                                 {"inv", Tensor{{1, 2}, {10, 20}}},
                                 {"s0", Tensor{{1, 2}, {100, 200}}},
                                 {"s1", Tensor{{1, 2}, {1000, 2000}}},
                                 {"s2", Tensor{{1, 2}, {10000, 20000}}},
                                 {"s3", Tensor{{1, 2}, {1e9, 1e9}}}},
                                {});
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 2u);
  // c goes 1, 111, 1121, 11131 and d takes the c each iteration starts with: -1, 1, 111, 1121. s3
  // is never read because only three iterations run; the second column doubles the first.
  EXPECT_EQ((*outputs)[0].value, (Tensor{{1, 2}, {11131, 22262}}));
  EXPECT_EQ((*outputs)[1].value, (Tensor{{1, 2}, {1121, 2242}}));
}

TEST(Reference, RepeatAppliesTheBodysRoundingEveryIteration) {
  ComputeGraph g;
  const auto x = *g.host_input("x", {1});
  // Captured from inside the body so the test can give the body's GELU a precision; the value
  // exists only once repeat has built the region.
  ValueId body_gelu{};
  const auto results =
      g.repeat(2, {x}, {}, {},
               [&](RegionBuilder& body,
                   const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
                 ORVIK_TRY(y, body.gelu(args.carried[0]));
                 body_gelu = y;
                 return std::vector<ValueId>{y};
               });
  ASSERT_TRUE(results && g.set_outputs(*results));
  const auto out = evaluate_one(g, {{"x", Tensor{{1}, {2.0}}}}, {{body_gelu, F16}});
  const double y1 = gelu_exact(2.0);
  const double y2 = gelu_exact(y1);
  const double e1 = 0x1p-11 * y1 + 0x1p-24;
  EXPECT_DOUBLE_EQ(out.value.values.at(0), y2);
  // The second iteration carries e1 through the GELU's 1.13 factor and adds its own rounding, so
  // the body's F16 rounding counts on both iterations.
  EXPECT_DOUBLE_EQ(out.bound.at(0), 1.13 * e1 + 0x1p-11 * y2 + 0x1p-24);
}

TEST(Reference, RefusesBadInputs) {
  ComputeGraph g;
  const auto x = *g.host_input("x", {2, 2});
  const auto w = *g.parameter("W", {2, 2});
  ASSERT_TRUE(g.set_outputs({*g.gemm(x, w)}));
  const Tensor good{{2, 2}, {1, 2, 3, 4}};
  struct Case {
    InputTensors inputs;
    ReferenceError error;
  };
  // One case per error kind: W missing, W with shape [4] instead of [2, 2], and x with 3 values
  // where its shape needs 4; each error names the input.
  const Case cases[] = {
      {{{"x", good}}, ReferenceError::MissingInput{"W"}},
      {{{"x", good}, {"W", Tensor{{4}, {1, 2, 3, 4}}}},
       ReferenceError::InputShape{"W", TensorShape{2, 2}, TensorShape{4}}},
      {{{"x", Tensor{{2, 2}, {1, 2, 3}}}, {"W", good}}, ReferenceError::InputLength{"x", 4, 3}},
  };
  for (const Case& c : cases) {
    const auto result = evaluate(g, c.inputs, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(Reference, RefusesFlashAttentionAndOversizedValues) {
  ComputeGraph attention;
  const auto q = *attention.host_input("q", {2, 2});
  const auto op = attention.flash_attention(q, q, q);
  ASSERT_TRUE(op && attention.set_outputs({*op}));
  const auto refused = evaluate(attention, {{"q", Tensor{{2, 2}, {1, 2, 3, 4}}}}, {});
  ASSERT_FALSE(refused);
  // The refusal names the operation by its id and its kind.
  EXPECT_EQ(refused.error(), (ReferenceError::UnsupportedOperation{attention.operations().at(0).id,
                                                                   "FlashAttention"}));

  // [8192, 1] + [1, 16384] broadcasts to 2^27 elements.
  ComputeGraph wide;
  const auto column = *wide.host_input("column", {8192, 1});
  const auto row = *wide.host_input("row", {1, 16384});
  const auto sum = *wide.add(column, row);
  ASSERT_TRUE(wide.set_outputs({sum}));
  const auto too_large = evaluate(wide,
                                  {{"column", Tensor{{8192, 1}, std::vector<double>(8192)}},
                                   {"row", Tensor{{1, 16384}, std::vector<double>(16384)}}},
                                  {});
  ASSERT_FALSE(too_large);
  // TooLarge names the value and its element count, 2^27.
  EXPECT_EQ(too_large.error(), (ReferenceError::TooLarge{sum, std::uint64_t{1} << 27}));
}

TEST(Reference, EmptyResultsOfHugeBatchesCostNothing) {
  // 2^32 batches of [0, 3]: nothing to compute, nothing to allocate.
  ComputeGraph g;
  const auto a = *g.host_input("a", {65536, 65536, 0, 2});
  const auto b = *g.parameter("b", {2, 3});
  ASSERT_TRUE(g.set_outputs({*g.gemm(a, b)}));
  const auto out = evaluate_one(
      g, {{"a", Tensor{{65536, 65536, 0, 2}, {}}}, {"b", Tensor{{2, 3}, {1, 2, 3, 4, 5, 6}}}});
  // The batch dimensions stay in the result shape, with [0, 3] inside, and both the values and the
  // bound are empty.
  EXPECT_EQ(out.value, (Tensor{{65536, 65536, 0, 3}, {}}));
  EXPECT_TRUE(out.bound.empty());
}

struct CompareCase {
  const char* name;
  double actual;
  double reference;
  double bound;
  bool agrees;
};

class ReferenceCompare : public ::testing::TestWithParam<CompareCase> {};

// compare() yields nullopt when every element agrees, otherwise the index of the mismatch.
TEST_P(ReferenceCompare, AllowsTwiceTheBound) {
  const CompareCase& c = GetParam();
  // The element under test sits second, behind one that agrees.
  const ReferenceValue reference{Tensor{{2}, {5.0, c.reference}}, {0.0, c.bound}};
  const std::vector<double> actual{5.0, c.actual};
  const auto result = compare(reference, actual);
  ASSERT_TRUE(result) << result.error();
  if (c.agrees) {
    EXPECT_EQ(*result, std::nullopt);
  } else {
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->index, 1u);
  }
}

// 1.5 against 1.0 differs by 0.5, which is exactly twice 0.25 and agrees but more than twice 0.2;
// -1 against 0 differs by 1, within 1.2. Any NaN in the actual value, the reference or the bound
// disagrees, even NaN against NaN. An infinity against a finite value disagrees even under an
// infinite bound, and two infinities agree only when they have the same sign.
INSTANTIATE_TEST_SUITE_P(
    Elements, ReferenceCompare,
    ::testing::Values(CompareCase{"equal_without_bound", 1.0, 1.0, 0.0, true},
                      CompareCase{"tiny_difference_without_bound", 1e-301, 0.0, 0.0, true},
                      CompareCase{"beyond_zero_bound", 1.0 + 0x1p-52, 1.0, 0.0, false},
                      CompareCase{"at_twice_the_bound", 1.5, 1.0, 0.25, true},
                      CompareCase{"beyond_twice_the_bound", 1.5, 1.0, 0.2, false},
                      CompareCase{"below", -1.0, 0.0, 0.6, true},
                      CompareCase{"nan_actual", NAN_VALUE, 1.0, INF, false},
                      CompareCase{"nan_both", NAN_VALUE, NAN_VALUE, 1.0, false},
                      CompareCase{"nan_reference", 1.0, NAN_VALUE, 1.0, false},
                      CompareCase{"infinite_actual", INF, 1e300, INF, false},
                      CompareCase{"infinite_reference", 1e300, INF, INF, false},
                      CompareCase{"same_infinity", -INF, -INF, 0.0, true},
                      CompareCase{"opposite_infinities", INF, -INF, 0.0, false},
                      CompareCase{"nan_bound", 1.0, 1.0, NAN_VALUE, false}),
    testing_support::CaseName{});

TEST(Reference, CompareRefusesLengthDifferences) {
  const ReferenceValue reference{Tensor{{2}, {1, 2}}, {0, 0}};
  // A shorter actual output is refused as OutputLength, with the reference's length 2 first and
  // the actual length 1 second.
  const auto short_output = compare(reference, std::vector<double>{1});
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error(), (ReferenceError::OutputLength{2, 1}));
  const ReferenceValue malformed{Tensor{{2}, {1, 2}}, {0}};
  // A reference whose bound is shorter than its values is refused as BoundLength, even though the
  // actual output matches.
  const auto refused = compare(malformed, std::vector<double>{1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ReferenceError::BoundLength{2, 1}));
}

}  // namespace
}  // namespace orvik::emulator
