/*
 * Tests how the mid-level planner lowers a repeat: a loop that carries values from one iteration
 * to the next, reads invariant values, and takes one entry of a value sequence per iteration. Most
 * tests build a graph, call lower with a config and a cost model, then find the repeat among the
 * planned top-level operations and inspect it and its body region. Most successful plans are also
 * passed to expect_consistent. The last two tests call lower_repeat directly on a Branch of
 * prepared lowering state. Each refusal must leave the branch equal to a copy taken just before
 * the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"
#include "plan_checks.hpp"

namespace orvik::codegen::mid {
namespace {

using graph::ComputeGraph;
using graph::OperationId;
using graph::RegionBuilder;
using graph::RepeatArguments;
using graph::ValueId;

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// Charges f16_ cycles to any operator whose output precision is F16 and f32_ to every other
// output, whatever the operator, dispatch or inputs. Casts and rearrangements cost one cycle each,
// so a test can steer precision almost purely through the two operator prices.
class FlatCosts : public cost::CostModel {
 public:
  explicit FlatCosts(std::uint64_t f16, std::uint64_t f32) : f16_(f16), f32_(f32) {}
  std::uint64_t operator_cycles(MidOperator, const OperatorDispatch&, std::span<const TensorType>,
                                const TensorType& output) const override {
    return output.format.precision == F16 ? f16_ : f32_;
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const override { return 1; }
  std::uint64_t rearrange_cycles(const TensorShape&, const Precision&, const Layout&,
                                 const Layout&) const override {
    return 1;
  }

 private:
  std::uint64_t f16_, f32_;
};

// acc <- acc x w + x[i], repeated `count` times over a sequence of `entries`
// inputs. Inputs whose format is not given are automatic F16.
struct Accumulate {
  ComputeGraph graph;
  ValueId acc, weight;
  std::vector<ValueId> xs;
  ValueId result;

  // count and entries are independent: Accumulate(3, 300) repeats three times over a 300-entry
  // sequence. Each graph call is dereferenced directly, so the fixture relies on every
  // construction step succeeding.
  Accumulate(std::uint32_t count, std::size_t entries) {
    acc = *graph.host_input("acc", {64, 64});
    weight = *graph.parameter("w", {64, 64});
    for (std::size_t i = 0; i < entries; ++i)
      xs.push_back(*graph.host_input("x" + std::to_string(i), {64, 64}));
    // The sequence keeps xs in order and is passed as the repeat's only iterated input, so inside
    // the body args.iterated[0] is the current entry.
    const auto sequence = *graph.value_sequence("xs", xs);
    auto body =
        [](RegionBuilder& region,
           const RepeatArguments& args) -> std::expected<std::vector<ValueId>, graph::GraphError> {
      // The argument positions follow the repeat call below: carried[0] is acc, invariants[0] is
      // weight, iterated[0] is the sequence.
      ORVIK_TRY(product, region.gemm(args.carried[0], args.invariants[0]));
      ORVIK_TRY(sum, region.add(product, args.iterated[0]));
      return std::vector<ValueId>{sum};
    };
    // The body yields one value to match the single carried value, so the repeat has one result,
    // and front() takes it.
    result = graph.repeat(count, {acc}, {weight}, {sequence}, body)->front();
    EXPECT_TRUE(graph.set_outputs({result}));
  }

  // Uses four tiles. Every graph input either gets the format given for it in fixed or is left
  // automatic in F16. Keys of fixed that are not graph inputs are ignored, because the loop walks
  // graph.inputs() rather than the map.
  PipelineConfig config(std::map<ValueId, TensorFormat> fixed = {}) const {
    PipelineConfig config(4);
    for (const graph::GraphInput& input : graph.inputs()) {
      if (auto it = fixed.find(input.value); it != fixed.end())
        config = std::move(config).with_input(input.value, it->second);
      else
        config = std::move(config).with_automatic_input(input.value, F16);
    }
    return config;
  }
};

// Returns the first Repeat among the top-level operations. When there is none, it records a
// non-fatal failure and falls back to the first operation, so later checks on it report mismatches
// instead of stopping the test.
const MidOperation& repeat_of(const MidGraph& planned) {
  for (const MidOperation& op : planned.operations)
    if (op.kind.is<MidOperationKind::Repeat>()) return op;
  ADD_FAILURE() << "no repeat";
  return planned.operations.front();
}

const MidRepeat& body_of(const MidGraph& planned) {
  return repeat_of(planned).kind.get_if<MidOperationKind::Repeat>()->repeat;
}

// Cycles scale with the count through saturating multiplication, but memory does not: the repeat's
// peak is the body's conservative peak alone. The second half keeps the entry count at 300 and
// changes only the count, 300 against 3. The plans must match in body size, top-level operation
// count and value count, which shows the body is planned once and not unrolled.
TEST(RepeatPlanning, BodyIsPlannedOnceWhateverTheCount) {
  const cost::Ipu21CostModel costs;
  Accumulate three(3, 3);
  auto planned = lower(three.graph, three.config(), costs);
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  const MidRepeat& repeat = body_of(*planned);
  EXPECT_EQ(repeat.count, 3u);
  EXPECT_EQ(repeat.carried_inputs, 1u);
  EXPECT_EQ(repeat.invariant_inputs, 1u);
  ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
  // One planned value per sequence entry: 3 entries give 3 ids.
  EXPECT_EQ(repeat.iterated_inputs[0].size(), 3u);
  EXPECT_EQ(repeat_of(*planned).estimated_cycles, sat_mul(repeat.body.estimated_cycles, 3));
  EXPECT_EQ(repeat_of(*planned).memory.peak, repeat.body.peak_memory.conservative_usage());

  Accumulate many(300, 300);
  Accumulate few(3, 300);
  auto planned_many = lower(many.graph, many.config(), costs);
  auto planned_few = lower(few.graph, few.config(), costs);
  ASSERT_TRUE(planned_many && planned_few);
  EXPECT_EQ(body_of(*planned_many).body.operations.size(),
            body_of(*planned_few).body.operations.size());
  EXPECT_EQ(planned_many->operations.size(), planned_few->operations.size());
  EXPECT_EQ(planned_many->values.size(), planned_few->values.size());
}

// Entry 0 and entry 2 share F16 row_sharded(4), though they are given as separate objects. Entry 1
// differs in both precision (F32) and layout (amp_left). Every entry must end up in entry 0's
// format.
TEST(RepeatPlanning, SequenceEntriesTakeTheFirstEntrysFormat) {
  Accumulate graph(2, 3);
  const TensorFormat first{F16, Layout::row_sharded(4)};
  const TensorFormat other{F32, Layout::amp_left(64, 4)};
  auto planned = lower(graph.graph,
                       graph.config({{graph.xs[0], first},
                                     {graph.xs[1], other},
                                     {graph.xs[2], {F16, Layout::row_sharded(4)}}}),
                       FlatCosts(10, 10));
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  const MidOperation& repeat = repeat_of(*planned);
  const auto& entries = body_of(*planned).iterated_inputs.at(0);
  for (MidValueId id : entries) EXPECT_EQ(planned->values[id.index()].tensor_type.format, first);
  // Entry 1 keeps xs[1] as its origin, even though the value the repeat reads is a converted copy.
  EXPECT_EQ(planned->values[entries[1].index()].origin, graph.xs[1]);
  // The second entry needed a cast and a rearrangement, placed before the
  // repeat on its behalf.
  std::size_t conversions = 0;
  for (const MidOperation& op : planned->operations) {
    // Stops at the repeat itself, compared by address, so conversions planned for later operations
    // are not counted.
    if (&op == &repeat) break;
    if (op.conversion_plan && op.source == repeat.source) ++conversions;
  }
  // Entry 1 needs two conversions: one cast from F32 to F16 and one rearrangement from amp_left to
  // row_sharded.
  EXPECT_EQ(conversions, 2u);
}

// With F16 operators at 10 cycles and F32 at 1000, the body runs in F16 even though acc is fixed
// to F32. The body's last operation must then be a cast charged to the repeat, whose result is the
// last yield, so the carried value leaves each iteration in F32 again.
TEST(RepeatPlanning, YieldsReturnToTheCarriedFormat) {
  Accumulate graph(2, 2);
  // The accumulator is carried in F32, but the body is far cheaper in F16.
  auto planned = lower(graph.graph, graph.config({{graph.acc, {F32, Layout::row_sharded(4)}}}),
                       FlatCosts(10, 1000));
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  const MidRegion& body = body_of(*planned).body;
  const MidOperation& last = body.operations.back();
  ASSERT_TRUE(last.kind.is<MidOperationKind::CastPrecision>());
  EXPECT_EQ(last.source, repeat_of(*planned).source);
  EXPECT_EQ(body.yields.back(), last.results.back());
  EXPECT_EQ(planned->values[body.yields[0].index()].tensor_type.format.precision, F32);
}

// Each operator costs 2^62, so the body's GEMM and add already reach at least 2^63 per iteration.
// Three hundred iterations exceed the uint64 range, so both the repeat's total and the graph's
// total must clamp to SATURATED.
TEST(RepeatPlanning, CyclesSaturate) {
  Accumulate graph(300, 300);
  const std::uint64_t huge = std::uint64_t{1} << 62;
  auto planned = lower(graph.graph, graph.config(), FlatCosts(huge, huge));
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(repeat_of(*planned).estimated_cycles, SATURATED);
  EXPECT_EQ(planned->estimated_cycles, SATURATED);
}

using Body = std::function<std::vector<ValueId>(RegionBuilder&, const RepeatArguments&)>;

// Adapts a plain lambda that returns ids directly into a graph::RepeatBody, whose result type has
// an error path. The lambda is captured by value, so the returned function owns its copy. This
// overload differs from the MidGraph one only in its parameter type.
graph::RepeatBody body_of(Body body) {
  return
      [body](RegionBuilder& region, const RepeatArguments& args)
          -> std::expected<std::vector<ValueId>, graph::GraphError> { return body(region, args); };
}

// x is both the repeat's carried input and the first operand of a GEMM that comes after the
// repeat. The repeat reads x itself and fixes its layout to row_sharded(1), which is the only row
// layout with one tile. The later GEMM has to read a Rearrange of x instead.
TEST(RepeatPlanning, RepeatFixesTheLayoutOfAnOpenInputItReads) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {64, 64});
  const auto w = *graph.parameter("w", {64, 64});
  const auto r =
      graph
          .repeat(2, {x}, {}, {}, body_of([](RegionBuilder& region, const RepeatArguments& args) {
                    return std::vector<ValueId>{*region.add(args.carried[0], args.carried[0])};
                  }))
          ->front();
  const auto h = *graph.gemm(x, w);
  ASSERT_TRUE(graph.set_outputs({r, h}));
  const PipelineConfig config =
      PipelineConfig(1).with_automatic_input(x, F16).with_automatic_input(w, F16);
  auto planned = lower(graph, config, cost::Ipu21CostModel());
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  const MidOperation& repeat = repeat_of(*planned);
  const MidValueId x_id = planned->inputs[0].value;
  ASSERT_EQ(repeat.inputs, std::vector<MidValueId>{x_id});
  EXPECT_EQ(planned->values[x_id.index()].tensor_type.format.layout, Layout::row_sharded(1));
  // The GEMM after the repeat reads a rearranged copy of x.
  const MidOperation& gemm = planned->operations.back();
  ASSERT_TRUE(gemm.operator_plan.has_value());
  const auto producer =
      std::find_if(planned->operations.begin(), planned->operations.end(),
                   [&](const MidOperation& op) { return op.results.front() == gemm.inputs[0]; });
  ASSERT_NE(producer, planned->operations.end());
  EXPECT_TRUE(producer->kind.is<MidOperationKind::Rearrange>());
  EXPECT_EQ(producer->inputs, std::vector<MidValueId>{x_id});
}

// w is carried in the interleaved amp-right order and fixed by the config, while the body yields
// the automatic invariant x. Bringing that yield into w's order needs a rearrangement into that
// order, so planning must fail with NoCandidate naming the repeat, the graph's only operation.
TEST(RepeatPlanning, RefusesToRearrangeAYieldIntoADirectlyPopulatedOrder) {
  ComputeGraph graph;
  const auto w = *graph.parameter("w", {64, 64});
  const auto x = *graph.host_input("x", {64, 64});
  const auto r =
      graph
          .repeat(1, {w}, {x}, {}, body_of([](RegionBuilder&, const RepeatArguments& args) {
                    return std::vector<ValueId>{args.invariants[0]};
                  }))
          ->front();
  ASSERT_TRUE(graph.set_outputs({r}));
  const PipelineConfig config =
      PipelineConfig(1)
          .with_input(w, {F16, Layout::amp_right_k64_interleaved_grid(1, 1, 1)})
          .with_automatic_input(x, F16);
  const auto planned = lower(graph, config, cost::Ipu21CostModel());
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), LoweringError(LoweringError::NoCandidate{graph.operations()[0].id}));
}

// x <- gelu(x) over a row-sharded F16 value: the body is the one pointwise
// GELU, allowed to write its result over the carried argument, and is the
// same for 3 and for 300 iterations.
TEST(RepeatPlanning, GeluBodyIsOnePointwiseRunThatMayWriteInPlace) {
  const TensorFormat rows{F16, Layout::row_sharded(4)};
  // Both counts must give the same single-operation body. The top level holds only the repeat,
  // because x is already given in the rows format the GELU uses, so no conversion is planned
  // before it.
  for (const std::uint32_t count : {3u, 300u}) {
    SCOPED_TRACE(count);
    ComputeGraph graph;
    const auto x = *graph.host_input("x", {64, 64});
    const auto r = graph
                       .repeat(count, {x}, {}, {},
                               body_of([](RegionBuilder& region, const RepeatArguments& args) {
                                 return std::vector<ValueId>{*region.gelu(args.carried[0])};
                               }))
                       ->front();
    ASSERT_TRUE(graph.set_outputs({r}));
    auto planned = lower(graph, PipelineConfig(4).with_input(x, rows), cost::Ipu21CostModel());
    ASSERT_TRUE(planned) << planned.error();
    expect_consistent(*planned);
    ASSERT_EQ(planned->operations.size(), 1u);
    const MidRegion& body = body_of(*planned).body;
    ASSERT_EQ(body.operations.size(), 1u);
    const MidOperation& gelu = body.operations[0];
    EXPECT_EQ(gelu.kind, MidOperationKind(MidOperationKind::Operator{MidOperator::Gelu{}}));
    EXPECT_EQ(gelu.inputs, body.arguments);
    EXPECT_EQ(body.yields, gelu.results);
    EXPECT_EQ(planned->values[gelu.results[0].index()].tensor_type.format, rows);
    ASSERT_TRUE(gelu.operator_plan.has_value());
    EXPECT_EQ(gelu.operator_plan->dispatch,
              OperatorDispatch(OperatorDispatch::Pointwise{
                  TileKernelSpec::Gelu{}, PointwiseInputMapping::BroadcastToOutput}));
    // MayAliasInputs{{0}} lists input 0, the carried argument, as one the GELU's output may be
    // written over.
    EXPECT_EQ(gelu.operator_plan->requirements.output_aliasing,
              OutputAliasing(OutputAliasing::MayAliasInputs{{0}}));
    EXPECT_EQ(repeat_of(*planned).estimated_cycles, sat_mul(body.estimated_cycles, count));
  }
}

// A branch on which the graph's inputs are planned, ready for lower_repeat.
struct Branch {
  LoweringState state;
  std::map<ValueId, MidValueId> values;
  std::vector<MidOperation> operations;

  explicit Branch(const ComputeGraph& graph) {
    for (const graph::GraphInput& input : graph.inputs())
      values[input.value] = state.value(input.value, {input.shape, F16, Layout::row_sharded(4)});
  }
  friend bool operator==(const Branch&, const Branch&) = default;
};

// Each case pairs an operation, a repeat and the graph used to resolve sequences with a tamper
// step applied to a fresh branch. The first case uses a graph with no sequences, so the repeat's
// sequence id is unknown. The second uses a graph whose sequence under that id has no entries,
// which counts as a malformed repeat.
TEST(RepeatPlanning, InconsistentCallsAreRefusedWithoutChange) {
  const Accumulate accumulate(2, 2);
  const graph::Operation& operation = accumulate.graph.operations().back();
  const graph::Repeat& repeat = operation.kind.get_if<graph::OperationKind::Repeat>()->repeat;
  const OperationId id = operation.id;
  ComputeGraph empty_sequence;
  ASSERT_TRUE(empty_sequence.value_sequence("none", {}));
  graph::Repeat extra_argument = repeat;
  // The ids 999 and 998 do not name any value of the graph. Together with the duplicated yield,
  // they let arguments, yields and results each outnumber what the repeat supplies.
  extra_argument.body.arguments.push_back(ValueId{999});
  graph::Repeat extra_yield = repeat;
  extra_yield.body.yields.push_back(extra_yield.body.yields.front());
  graph::Operation extra_result = operation;
  extra_result.results.push_back(ValueId{998});

  struct Case {
    std::string_view name;
    const graph::Operation& operation;
    const graph::Repeat& repeat;
    const ComputeGraph& graph;
    std::function<void(Branch&)> tamper;
    LoweringError error;
  };
  const auto keep = [](Branch&) {};
  const ComputeGraph no_sequences;
  const Case cases[] = {
      {"graph without the sequence", operation, repeat, no_sequences, keep,
       LoweringError::UnknownSequence{repeat.iterated_inputs[0]}},
      {"empty sequence", operation, repeat, empty_sequence, keep,
       LoweringError::MalformedRepeat{id}},
      {"more arguments than inputs", operation, extra_argument, accumulate.graph, keep,
       LoweringError::MalformedRepeat{id}},
      {"more yields than carried values", operation, extra_yield, accumulate.graph, keep,
       LoweringError::MalformedRepeat{id}},
      {"more results than carried values", extra_result, repeat, accumulate.graph, keep,
       LoweringError::MalformedRepeat{id}},
      {"unplanned input", operation, repeat, accumulate.graph,
       [&](Branch& b) { b.values.erase(accumulate.weight); },
       LoweringError::UnknownValue{accumulate.weight}},
      {"input outside the state", operation, repeat, accumulate.graph,
       [&](Branch& b) { b.values[accumulate.acc] = MidValueId{77}; },
       LoweringError::UnknownMidValue{MidValueId{77}}},
      {"sequence entry outside the state", operation, repeat, accumulate.graph,
       [&](Branch& b) { b.values[accumulate.xs[1]] = MidValueId{78}; },
       LoweringError::UnknownMidValue{MidValueId{78}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Branch branch(accumulate.graph);
    c.tamper(branch);
    // The copy is taken after tampering, so the comparison checks only what lower_repeat itself
    // did.
    const Branch before = branch;
    const auto lowered =
        lower_repeat(c.operation, c.repeat, branch.values, c.graph, accumulate.config(),
                     cost::Ipu21CostModel(), branch.state, branch.operations);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), c.error);
    EXPECT_EQ(branch, before);
  }
}

// A refusal after the body was planned (the accumulator is carried in an
// order only the host writes, so its yield cannot be brought back to it)
// still leaves the branch as it was, though a sequence entry was cast and
// body values were appended on the way.
TEST(RepeatPlanning, RefusalAfterConversionsLeavesTheBranchUnchanged) {
  const Accumulate accumulate(2, 2);
  const graph::Operation& operation = accumulate.graph.operations().back();
  const graph::Repeat& repeat = operation.kind.get_if<graph::OperationKind::Repeat>()->repeat;
  Branch branch(accumulate.graph);
  // acc is moved into the interleaved amp-right order and xs[1] into F32, so the body can be
  // planned only after casting that entry, and the refusal comes late.
  branch.state.values[branch.values[accumulate.acc].index()].tensor_type.format = {
      F16, Layout::amp_right_k64_interleaved_grid(1, 1, 1)};
  branch.state.values[branch.values[accumulate.xs[1]].index()].tensor_type.format.precision = F32;
  const Branch before = branch;
  const auto lowered =
      lower_repeat(operation, repeat, branch.values, accumulate.graph, accumulate.config(),
                   cost::Ipu21CostModel(), branch.state, branch.operations);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), LoweringError(LoweringError::NoCandidate{operation.id}));
  EXPECT_EQ(branch, before);
}

}  // namespace
}  // namespace orvik::codegen::mid
