/*
 * Tests the mid-level planner's lower entry point and the steps it is built from:
 * apply_selected_plan, ensure_format, LoweringState::get and lower_operations. Whole-graph tests
 * build small graphs (an MLP, chained GEMMs, GELU chains), choose either the IPU21 cost model or
 * StubCosts, whose fixed prices steer the search, and check chosen formats, cycle totals, refusal
 * errors and captured log events. Events are captured only while a ScopedSubscriber is alive, so
 * each lowering that is inspected runs inside its own block. Step tests start from Steps, a graph
 * whose inputs are already planned, and make deliberately inconsistent calls. Every refusal must
 * leave the state, the value map and the operation list equal to a copy taken before the call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string_view>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/log.hpp"
#include "orvik/support/expected.hpp"
#include "plan_checks.hpp"

namespace orvik::codegen::mid {
namespace {

using graph::ComputeGraph;
using graph::OperationId;
using graph::OperationKind;

const Precision F16 = Precision::F16{};
const Precision F32 = Precision::F32{};

// Charges a fixed price per operator kind and precision; conversions are
// cheap. Lets a test steer the search without the IPU21 model.
class StubCosts : public cost::CostModel {
 public:
  // The fields are public so each test can set its own prices. The defaults make F16 and F32 tie
  // at 100, with conversions at 1.
  std::uint64_t f16 = 100, f32 = 100, cast = 1, rearrange = 1;
  // When set, a GEMM is cheaper in F16 exactly when its output's last extent
  // is even.
  bool parity = false;

  std::uint64_t operator_cycles(MidOperator op, const OperatorDispatch&,
                                std::span<const TensorType>,
                                const TensorType& output) const override {
    const bool is_f16 = output.format.precision == F16;
    if (parity && op.is<MidOperator::Gemm>()) {
      const bool even = output.shape.extents.back() % 2 == 0;
      // With parity on, an F16 output with an even last extent costs 10 and one with an odd extent
      // costs 1000, and F32 is the reverse. For example, an output of [64, 63] costs 1000 in F16
      // but 10 in F32.
      return is_f16 == even ? 10 : 1000;
    }
    return is_f16 ? f16 : f32;
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const override { return cast; }
  std::uint64_t rearrange_cycles(const TensorShape&, const Precision&, const Layout&,
                                 const Layout&) const override {
    return rearrange;
  }
};

const cost::Ipu21CostModel IPU21_COSTS;

// Builds x[m,k]·W1[k,n], then GELU, then ·W2[n,k], then adds x. The projection returns to x's
// shape [m,k], so the residual add has matching operands. config marks all three inputs automatic
// in F16 on the given tile count.
struct Mlp {
  ComputeGraph graph;
  graph::ValueId x, w1, w2, hidden, activated, projected, residual;

  Mlp(std::uint32_t m, std::uint32_t k, std::uint32_t n) {
    x = *graph.host_input("x", {m, k});
    w1 = *graph.parameter("W1", {k, n});
    w2 = *graph.parameter("W2", {n, k});
    hidden = *graph.gemm(x, w1);
    activated = *graph.gelu(hidden);
    projected = *graph.gemm(activated, w2);
    residual = *graph.add(projected, x);
    EXPECT_TRUE(graph.set_outputs({residual}));
  }

  PipelineConfig config(std::uint16_t tiles) const {
    return PipelineConfig(tiles)
        .with_automatic_input(x, F16)
        .with_automatic_input(w1, F16)
        .with_automatic_input(w2, F16);
  }
};

// The cycle bound of 2^61 keeps the estimate far below saturation, so an overflowing sum would
// show up here. The second lower call must compare equal to the first, whole plan included.
TEST(Planner, PlansTheMlpWithConsistentFormats) {
  Mlp mlp(128, 256, 512);
  auto planned = lower(mlp.graph, mlp.config(4), IPU21_COSTS);
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  ASSERT_EQ(planned->outputs.size(), 1u);
  EXPECT_EQ(planned->values[planned->outputs[0].index()].origin, mlp.residual);
  EXPECT_GT(planned->estimated_cycles, 0u);
  EXPECT_LT(planned->estimated_cycles, std::uint64_t{1} << 61);
  EXPECT_TRUE(planned->peak_memory.fits_ipu21());
  // Deterministic: the same inputs give the same plan.
  EXPECT_EQ(lower(mlp.graph, mlp.config(4), IPU21_COSTS), planned);
}

// h = x·w1 is [64,128], whose even last extent makes F16 cheaper. y = h·w2 is [64,63], whose odd
// extent makes F32 cheaper. The GEMMs must therefore multiply in F16 and then F32 in that order,
// and a cast must appear somewhere, since the inputs arrive in F16.
TEST(Planner, ChoosesPrecisionPerGemm) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {64, 64});
  const auto w1 = *graph.parameter("w1", {64, 128});
  const auto w2 = *graph.parameter("w2", {128, 63});
  const auto h = *graph.gemm(x, w1);
  const auto y = *graph.gemm(h, w2);
  ASSERT_TRUE(graph.set_outputs({y}));
  StubCosts costs;
  costs.parity = true;
  const PipelineConfig config = PipelineConfig(1)
                                    .with_automatic_input(x, F16)
                                    .with_automatic_input(w1, F16)
                                    .with_automatic_input(w2, F16);
  auto planned = lower(graph, config, costs);
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  std::vector<Precision> multiplies;
  bool casted = false;
  for (const MidOperation& op : planned->operations) {
    if (const auto* kind = op.kind.get_if<MidOperationKind::Operator>())
      if (const auto* gemm = kind->op.get_if<MidOperator::Gemm>())
        multiplies.push_back(gemm->multiply);
    casted = casted || op.kind.is<MidOperationKind::CastPrecision>();
  }
  EXPECT_EQ(multiplies, (std::vector<Precision>{F16, F32}));
  EXPECT_TRUE(casted);
}

// x feeds a GEMM first and a GELU second. As an automatic input, x takes the GEMM's amp-left order
// directly, so the GEMM reads x itself. The GELU, graph operation 1, gets a Rearrange of x charged
// to it.
TEST(Planner, AutomaticInputTakesItsFirstConsumersLayout) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {256, 64});
  const auto w = *graph.parameter("w", {64, 128});
  const auto y = *graph.gemm(x, w);
  const auto g = *graph.gelu(x);
  ASSERT_TRUE(graph.set_outputs({y, g}));
  const PipelineConfig config =
      PipelineConfig(4).with_automatic_input(x, F16).with_automatic_input(w, F16);
  auto planned = lower(graph, config, IPU21_COSTS);
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  const MidValueId x_id = planned->inputs[0].value;
  // Assumes the first operation with an operator plan is the GEMM, since it is the first graph
  // operation that is an operator.
  const auto gemm =
      std::find_if(planned->operations.begin(), planned->operations.end(),
                   [](const MidOperation& op) { return op.operator_plan.has_value(); });
  ASSERT_NE(gemm, planned->operations.end());
  EXPECT_EQ(gemm->inputs[0], x_id) << "the open layout is decided without a rearrangement";
  EXPECT_EQ(planned->values[x_id.index()].tensor_type.format.layout.order,
            ElementOrder(ElementOrder::Amp{AmpOrder::Left}));
  const bool rearranged_for_gelu = std::any_of(
      planned->operations.begin(), planned->operations.end(), [&](const MidOperation& op) {
        return op.kind.is<MidOperationKind::Rearrange>() && op.inputs[0] == x_id &&
               op.source == graph.operations()[1].id;
      });
  EXPECT_TRUE(rearranged_for_gelu);
}

// Both outputs name the input x, so both map to the same planned input value. With no operations,
// the cycle estimate is zero.
TEST(Planner, GraphWithoutOperations) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {4, 4});
  ASSERT_TRUE(graph.set_outputs({x, x}));
  auto planned =
      lower(graph, PipelineConfig(4).with_input(x, {F32, Layout::row_sharded(4)}), IPU21_COSTS);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(planned->outputs,
            (std::vector<MidValueId>{planned->inputs[0].value, planned->inputs[0].value}));
  EXPECT_EQ(planned->estimated_cycles, 0u);
  EXPECT_TRUE(planned->operations.empty());
}

// A tile count of zero fails before anything else. Leaving out w1 and w2 makes the error name w1.
// In the batching loop, a GEMM of x[1,64,64] with w[batch,64,64] plans with batch 1 but is refused
// with batch 2. The GEMM built with options {true, false} has no candidate at all.
TEST(Planner, Refusals) {
  StubCosts costs;
  {
    Mlp mlp(16, 64, 64);
    EXPECT_EQ(lower(mlp.graph, mlp.config(0), costs).error(),
              LoweringError(LoweringError::EmptyTileGroup{}));
    const PipelineConfig missing = PipelineConfig(4).with_automatic_input(mlp.x, F16);
    EXPECT_EQ(lower(mlp.graph, missing, costs).error(),
              LoweringError(LoweringError::MissingInputType{mlp.w1}));
  }
  for (std::uint32_t batch : {1u, 2u}) {
    ComputeGraph graph;
    const auto x = *graph.host_input("x", {1, 64, 64});
    const auto w = *graph.parameter("w", {batch, 64, 64});
    const auto y = *graph.gemm(x, w);
    ASSERT_TRUE(graph.set_outputs({y}));
    const PipelineConfig config =
        PipelineConfig(1).with_automatic_input(x, F16).with_automatic_input(w, F16);
    auto planned = lower(graph, config, costs);
    if (batch == 1) {
      EXPECT_TRUE(planned) << planned.error();
    } else {
      EXPECT_EQ(planned.error(),
                LoweringError(LoweringError::UnsupportedGemmBatching{graph.operations()[0].id}));
    }
  }
  {
    ComputeGraph graph;
    const auto x = *graph.host_input("x", {64, 64});
    const auto w = *graph.parameter("w", {64, 64});
    const auto y = *graph.gemm_with_options(x, w, {true, false});
    ASSERT_TRUE(graph.set_outputs({y}));
    const PipelineConfig config =
        PipelineConfig(4).with_automatic_input(x, F16).with_automatic_input(w, F16);
    EXPECT_EQ(lower(graph, config, costs).error(),
              LoweringError(LoweringError::NoCandidate{graph.operations()[0].id}));
  }
}

TEST(Planner, InsufficientMemoryReportsTheLeastBadPeaks) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {1024, 1024});
  const auto y = *graph.gelu(x);
  ASSERT_TRUE(graph.set_outputs({y}));
  const PipelineConfig config = PipelineConfig(1).with_automatic_input(x, F32);
  log::CapturingSubscriber captured;
  // planned starts as an arbitrary error only so that it can be declared outside the subscriber's
  // scope and assigned inside it.
  std::expected<MidGraph, LoweringError> planned = std::unexpected(LoweringError::EmptyTileGroup{});
  {
    log::ScopedSubscriber scope(captured);
    planned = lower(graph, config, IPU21_COSTS);
  }
  ASSERT_FALSE(planned);
  // A 1024x1024 F32 GELU on one tile is expected not to fit, and the error must name that GELU
  // operation.
  const auto* memory = planned.error().get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << planned.error();
  EXPECT_EQ(memory->operation, graph.operations()[0].id);
  const auto rejected = captured.events_named("rejected planning branch for memory");
  ASSERT_FALSE(rejected.empty());
  // The reported peaks are the smallest total among the rejected branches.
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const auto& event : rejected) {
    EXPECT_EQ(event.level, log::Level::Trace);
    // Every rejected branch is logged at Trace with its total and its plan. The reported total
    // must be the smallest of these totals.
    least = std::min(least, std::get<std::uint64_t>(*event.find("total")));
    EXPECT_NE(event.find("plan"), nullptr);
  }
  EXPECT_EQ(memory->total, least);
}

TEST(Planner, FallbackWidthRetriesWhenMemoryRunsOut) {
  // On 256 tiles with a 4096-wide hidden layer, a beam of 4 drops every path
  // that fits tile memory; a beam of 16 keeps one.
  Mlp mlp(256, 1024, 4096);
  const PipelineConfig narrow = mlp.config(256).with_planning_beam_width(4);
  const auto refused = lower(mlp.graph, narrow, IPU21_COSTS);
  ASSERT_FALSE(refused);
  const auto* memory = refused.error().get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << refused.error();

  // The subscriber is given Info as its level. That covers the retry event and the selection event
  // checked below.
  log::CapturingSubscriber captured(log::Level::Info);
  std::expected<MidGraph, LoweringError> planned = std::unexpected(LoweringError::EmptyTileGroup{});
  {
    log::ScopedSubscriber scope(captured);
    planned = lower(mlp.graph, narrow.with_planning_fallback_beam_width(16), IPU21_COSTS);
  }
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  // The plan found on the fallback retry must equal the plan of the same graph under its default
  // config.
  EXPECT_EQ(planned, lower(mlp.graph, mlp.config(256), IPU21_COSTS));
  const auto retries = captured.events_named("retrying planning with a wider beam");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(*retries[0].find("operation"), log::FieldValue(std::uint64_t{memory->operation.value}));
  EXPECT_EQ(*retries[0].find("beam_width"), log::FieldValue(std::uint64_t{4}));
  EXPECT_EQ(*retries[0].find("fallback_beam_width"), log::FieldValue(std::uint64_t{16}));

  // A graph that plans at its own width is planned once.
  Mlp small(128, 256, 512);
  // A fresh subscriber replaces the old one, so events from the previous runs are not counted.
  captured = log::CapturingSubscriber(log::Level::Info);
  {
    log::ScopedSubscriber scope(captured);
    ASSERT_TRUE(
        lower(small.graph, small.config(4).with_planning_fallback_beam_width(64), IPU21_COSTS));
  }
  EXPECT_TRUE(captured.events_named("retrying planning with a wider beam").empty());
  EXPECT_EQ(captured.events_named("selected operator plans").size(), 1u);
}

// Two Gelu candidates with the same formats, and one with F32 formats.
PipelineConfig gelu_choices(graph::ValueId x) {
  const TensorFormat f16{F16, Layout::row_sharded(1)};
  const TensorFormat f32{F32, Layout::row_sharded(1)};
  PipelineConfig config = PipelineConfig(1).with_input(x, f16);
  OperatorCandidate local(MidOperator::Gelu{}, {OperandRequirement(f16, 8)},
                          OperandRequirement(f16, 8));
  local.dispatch =
      OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal};
  config.operator_candidates = {
      pointwise_operator_candidate(MidOperator::Gelu{}, std::vector<TensorFormat>{f16}, f16),
      pointwise_operator_candidate(MidOperator::Gelu{}, std::vector<TensorFormat>{f32}, f32),
      local};
  return config;
}

// F16 GELUs cost 10 and F32 ones 1000. x is given in F16 row_sharded(1), which matches the F16
// candidates, so two F16 GELUs need no conversion and total exactly 20 cycles. One "retained
// planning beam" event is logged per GELU, at Debug, carrying the operation id, the number of
// branches kept and the best cost so far.
TEST(Planner, KeepsOneBranchPerSignature) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {8, 8});
  const auto y = *graph.gelu(x);
  const auto z = *graph.gelu(y);
  ASSERT_TRUE(graph.set_outputs({z}));
  StubCosts costs;
  costs.f16 = 10;
  costs.f32 = 1000;
  log::CapturingSubscriber captured(log::Level::Debug);
  std::expected<MidGraph, LoweringError> planned = std::unexpected(LoweringError::EmptyTileGroup{});
  {
    log::ScopedSubscriber scope(captured);
    planned = lower(graph, gelu_choices(x), costs);
  }
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  const auto beams = captured.events_named("retained planning beam");
  ASSERT_EQ(beams.size(), 2u);
  // After the first GELU: the F16 result (twice) and the far dearer F32
  // result differ in what the second GELU will see: two branches survive.
  EXPECT_EQ(*beams[0].find("retained"), log::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(*beams[0].find("best_cycles"), log::FieldValue(std::uint64_t{10}));
  EXPECT_EQ(*beams[0].find("operation"), log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(beams[0].level, log::Level::Debug);
  // Nothing is needed after the last GELU beyond z: one branch per format of z.
  EXPECT_EQ(*beams[1].find("retained"), log::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(planned->estimated_cycles, 20u);
  // The earlier of two equally cheap candidates wins.
  EXPECT_EQ(planned->operations[0].operator_plan->dispatch,
            gelu_choices(x).operator_candidates[0].dispatch);

  // A beam of width 1 is greedy.
  captured = log::CapturingSubscriber(log::Level::Debug);
  {
    log::ScopedSubscriber scope(captured);
    // With with_planning_beam_width(0), the first beam event must report a single retained branch.
    ASSERT_TRUE(lower(graph, gelu_choices(x).with_planning_beam_width(0), costs));
  }
  EXPECT_EQ(*captured.events_named("retained planning beam")[0].find("retained"),
            log::FieldValue(std::uint64_t{1}));
}

// The single span records the tile count and the MLP's four operations: GEMM, GELU, GEMM and add.
// The selection event must be logged inside that span. Its active_tile_counts field is a formatted
// set, "{4}" here.
TEST(Planner, LogsTheSpanAndTheSelection) {
  Mlp mlp(128, 256, 512);
  log::CapturingSubscriber captured(log::Level::Info);
  {
    log::ScopedSubscriber scope(captured);
    ASSERT_TRUE(lower(mlp.graph, mlp.config(4), IPU21_COSTS));
  }
  ASSERT_EQ(captured.spans().size(), 1u);
  EXPECT_EQ(captured.spans()[0].name, "orvik_codegen.mid.lower");
  EXPECT_EQ(captured.spans()[0].target, "orvik_codegen::mid");
  EXPECT_EQ(captured.spans()[0].fields,
            (std::vector<log::Field>{log::field("tile_count", 4u), log::field("operations", 4u)}));
  const auto selected = captured.events_named("selected operator plans");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].spans, std::vector<std::string>{"orvik_codegen.mid.lower"});
  for (const char* name : {"values", "operations", "estimated_cycles", "active_tile_counts"})
    EXPECT_NE(selected[0].find(name), nullptr) << name;
  EXPECT_EQ(*selected[0].find("active_tile_counts"), log::FieldValue(std::string("{4}")));
}

// A value used twice takes at its second position the layout its first
// position fixed: a plan that needs its operands in place is admissible only
// when both positions accept that layout.
TEST(Planner, ValueUsedTwiceIsJudgedWithTheLayoutItsFirstUseFixes) {
  // gemm(x, x) uses one automatic input as both operands. It must plan consistently for 1, 4 and
  // 16 tiles.
  for (std::uint16_t tiles : {1, 4, 16}) {
    SCOPED_TRACE(tiles);
    ComputeGraph graph;
    const auto x = *graph.host_input("x", {256, 256});
    const auto y = *graph.gemm(x, x);
    ASSERT_TRUE(graph.set_outputs({y}));
    auto planned = lower(graph, PipelineConfig(tiles).with_automatic_input(x, F16), IPU21_COSTS);
    ASSERT_TRUE(planned) << planned.error();
    expect_consistent(*planned);
  }
}

// A graph with a GEMM and a GELU of planned inputs, for calling the planner's
// steps directly.
struct Steps {
  ComputeGraph graph;
  graph::ValueId x, w, y, g;
  LoweringState state;
  std::map<graph::ValueId, MidValueId> values;
  std::vector<MidOperation> operations;

  Steps() {
    x = *graph.host_input("x", {64, 64});
    w = *graph.parameter("w", {64, 64});
    y = *graph.gemm(x, w);
    g = *graph.gelu(x);
    EXPECT_TRUE(graph.set_outputs({y, g}));
    values[x] = state.value(x, {{64, 64}, F16, Layout::row_sharded(1)});
    values[w] = state.value(w, {{64, 64}, F16, Layout::row_sharded(1)});
  }
  const graph::Operation& gemm() const { return graph.operations()[0]; }
  const graph::Operation& gelu() const { return graph.operations()[1]; }
  Plan first_plan(const graph::Operation& op) const {
    std::vector<TensorType> types;
    for (graph::ValueId input : op.inputs)
      types.push_back(state.values[values.at(input).index()].tensor_type);
    return plans(op, types, *graph.value_shape(op.results[0]), PipelineConfig(1)).at(0);
  }
  friend bool operator==(const Steps& a, const Steps& b) {
    return a.state == b.state && a.values == b.values && a.operations == b.operations;
  }
};

TEST(PlannerSteps, ApplySelectedPlanRefusesInconsistentCalls) {
  const Steps base;
  // Requires the GEMM's second operand, w, in the interleaved amp-right order. w is currently
  // row_sharded, so meeting this would need a rearrangement into an order that ensure_format
  // refuses to produce.
  Plan host_written_right = base.first_plan(base.gemm());
  host_written_right.requirements.inputs[1].format.layout =
      Layout::amp_right_k64_interleaved_grid(1, 1, 1);
  graph::Operation no_results = base.gemm();
  no_results.results.clear();
  const OperationId gemm_id = base.gemm().id;
  struct Case {
    std::string_view name;
    const graph::Operation& operation;
    Plan plan;
    std::function<void(Steps&)> tamper;
    LoweringError error;
  };
  const auto keep = [](Steps&) {};
  const Case cases[] = {
      {"plan for another operator", base.gemm(), base.first_plan(base.gelu()), keep,
       LoweringError::NoCandidate{gemm_id}},
      {"operation without results", no_results, base.first_plan(base.gemm()), keep,
       LoweringError::NoCandidate{gemm_id}},
      {"rearrangement into a host-written order", base.gemm(), host_written_right, keep,
       LoweringError::NoCandidate{gemm_id}},
      {"unplanned input", base.gemm(), base.first_plan(base.gemm()),
       [](Steps& s) { s.values.erase(s.w); }, LoweringError::UnknownValue{base.w}},
      {"input outside the state", base.gemm(), base.first_plan(base.gemm()),
       [](Steps& s) { s.values[s.w] = MidValueId{50}; },
       LoweringError::UnknownMidValue{MidValueId{50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of base, and the error ids are taken from base, so the
    // tampering affects only the copy.
    Steps steps = base;
    c.tamper(steps);
    const Steps before = steps;
    const auto applied =
        apply_selected_plan(c.operation, *base.graph.value_shape(base.y), c.plan, IPU21_COSTS,
                            steps.values, steps.state, steps.operations);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_TRUE(steps == before);
  }
  // The consistent call appends the conversions and the operator.
  Steps steps = base;
  const auto applied = apply_selected_plan(base.gemm(), *base.graph.value_shape(base.y),
                                           base.first_plan(base.gemm()), IPU21_COSTS, steps.values,
                                           steps.state, steps.operations);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(steps.values.at(base.y), *applied);
  EXPECT_EQ(steps.operations.back().results, std::vector<MidValueId>{*applied});
}

// Each case registers one 64x64 value in its from format and asks ensure_format to reach target,
// with OperationId{7} as the operation to charge. A value that is not automatic cannot be
// rearranged into the host-written order, and the refusal carries id 7. An automatic value adopts
// that order with no operation. A cast keeps the layout, so changing only the precision takes one
// operation. Changing both precision and layout takes a cast and a rearrangement: two operations.
TEST(PlannerSteps, EnsureFormat) {
  const TensorFormat host_written{F16, Layout::amp_right_k64_interleaved_grid(1, 1, 1)};
  struct Case {
    std::string_view name;
    TensorFormat from;
    bool automatic;
    TensorFormat target;
    std::expected<std::size_t, LoweringError> appended;
  };
  const Case cases[] = {
      {"rearranging into a host-written order",
       {F16, Layout::row_sharded(1)},
       false,
       host_written,
       std::unexpected(LoweringError::NoCandidate{OperationId{7}})},
      {"an open input takes a host-written order",
       {F16, Layout::row_sharded(1)},
       true,
       host_written,
       0u},
      {"a host-written value is cast in place",
       host_written,
       false,
       {F32, host_written.layout},
       1u},
      {"cast then rearrange",
       {F16, Layout::row_sharded(1)},
       false,
       {F32, Layout::amp_left(64, 1)},
       2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoweringState state;
    const MidValueId id = state.value(graph::ValueId{0}, {{64, 64}, c.from});
    if (c.automatic) state.automatic_inputs.insert(id);
    const LoweringState before = state;
    std::vector<MidOperation> operations;
    const auto converted =
        ensure_format(id, c.target, OperationId{7}, IPU21_COSTS, state, operations);
    if (!c.appended) {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error(), c.appended.error());
      EXPECT_EQ(state, before);
      continue;
    }
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(operations.size(), *c.appended);
    EXPECT_EQ(state.values[converted->index()].tensor_type.format, c.target);
  }
  // An empty state has no value 0, so the lookup fails before any operation is appended.
  LoweringState state;
  std::vector<MidOperation> operations;
  EXPECT_EQ(ensure_format(MidValueId{0}, {F16, Layout::row_sharded(1)}, {}, IPU21_COSTS, state,
                          operations)
                .error(),
            LoweringError(LoweringError::UnknownMidValue{MidValueId{0}}));
  EXPECT_TRUE(operations.empty());
}

// Only the value just registered is readable. MidValueId{1} is not in the one-value state, so get
// reports it as unknown.
TEST(PlannerSteps, GetReadsOnlyValuesOfTheState) {
  LoweringState state;
  const MidValueId id = state.value(graph::ValueId{3}, {{4, 4}, F16, Layout::row_sharded(1)});
  ASSERT_TRUE(state.get(id));
  EXPECT_EQ((*state.get(id))->origin, graph::ValueId{3});
  EXPECT_EQ(state.get(MidValueId{1}).error(),
            LoweringError(LoweringError::UnknownMidValue{MidValueId{1}}));
}

// Each case feeds lower_operations the whole graph's operations. In no_results, only the GELU, the
// second operation, has lost its results, so the GEMM is planned before the refusal. The required
// equality with the copy then shows that this earlier work is discarded too. With an empty shape
// map, the GEMM's result y is the first shape that is missing.
TEST(PlannerSteps, LowerOperationsRefusesInconsistentCalls) {
  const Steps base;
  std::vector<graph::Operation> no_results = base.graph.operations();
  no_results[1].results.clear();
  struct Case {
    std::string_view name;
    std::span<const graph::Operation> source;
    std::map<graph::ValueId, graph::TensorShape> shapes;
    std::function<void(Steps&)> tamper;
    LoweringError error;
  };
  const Case cases[] = {
      {"mapped value outside the state", base.graph.operations(), base.graph.value_shapes(),
       [](Steps& s) { s.values[s.x] = MidValueId{9}; },
       LoweringError::UnknownMidValue{MidValueId{9}}},
      {"operation without results", no_results, base.graph.value_shapes(), [](Steps&) {},
       LoweringError::NoCandidate{base.gelu().id}},
      {"result without shape",
       base.graph.operations(),
       {},
       [](Steps&) {},
       LoweringError::MissingShape{base.y}},
      {"unplanned input", base.graph.operations(), base.graph.value_shapes(),
       [](Steps& s) { s.values.erase(s.w); }, LoweringError::UnknownValue{base.w}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps steps = base;
    c.tamper(steps);
    const Steps before = steps;
    const auto planned = lower_operations(c.source, base.graph.outputs(), steps.values, c.shapes,
                                          base.graph, PipelineConfig(1), IPU21_COSTS, steps.state);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), c.error);
    EXPECT_TRUE(steps == before);
  }
}

}  // namespace
}  // namespace orvik::codegen::mid
