#include <gtest/gtest.h>

#include <limits>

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
using graph::OperationKind;

const Precision kF16 = Precision::F16{};
const Precision kF32 = Precision::F32{};

// Charges a fixed price per operator kind and precision; conversions are
// cheap. Lets a test steer the search without the IPU21 model.
class StubCosts : public cost::CostModel {
 public:
  std::uint64_t f16 = 100, f32 = 100, cast = 1, rearrange = 1;
  // When set, a GEMM is cheaper in F16 exactly when its output's last extent
  // is even.
  bool parity = false;

  std::uint64_t operator_cycles(MidOperator op, const OperatorDispatch&,
                                std::span<const TensorType>,
                                const TensorType& output) const override {
    const bool is_f16 = output.format.precision == kF16;
    if (parity && op.is<MidOperator::Gemm>()) {
      const bool even = output.shape.extents.back() % 2 == 0;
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

const cost::Ipu21CostModel kIpu21;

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
        .with_automatic_input(x, kF16)
        .with_automatic_input(w1, kF16)
        .with_automatic_input(w2, kF16);
  }
};

TEST(Planner, PlansTheMlpWithConsistentFormats) {
  Mlp mlp(128, 256, 512);
  auto planned = lower(mlp.graph, mlp.config(4), kIpu21);
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  ASSERT_EQ(planned->outputs.size(), 1u);
  EXPECT_EQ(planned->values[planned->outputs[0].index()].origin, mlp.residual);
  EXPECT_GT(planned->estimated_cycles, 0u);
  EXPECT_LT(planned->estimated_cycles, std::uint64_t{1} << 61);
  EXPECT_TRUE(planned->peak_memory.fits_ipu21());
  // Deterministic: the same inputs give the same plan.
  EXPECT_EQ(lower(mlp.graph, mlp.config(4), kIpu21), planned);
}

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
                                    .with_automatic_input(x, kF16)
                                    .with_automatic_input(w1, kF16)
                                    .with_automatic_input(w2, kF16);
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
  EXPECT_EQ(multiplies, (std::vector<Precision>{kF16, kF32}));
  EXPECT_TRUE(casted);
}

TEST(Planner, AutomaticInputTakesItsFirstConsumersLayout) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {256, 64});
  const auto w = *graph.parameter("w", {64, 128});
  const auto y = *graph.gemm(x, w);
  const auto g = *graph.gelu(x);
  ASSERT_TRUE(graph.set_outputs({y, g}));
  const PipelineConfig config =
      PipelineConfig(4).with_automatic_input(x, kF16).with_automatic_input(w, kF16);
  auto planned = lower(graph, config, kIpu21);
  ASSERT_TRUE(planned) << planned.error();
  expect_consistent(*planned);
  const MidValueId x_id = planned->inputs[0].value;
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

TEST(Planner, GraphWithoutOperations) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {4, 4});
  ASSERT_TRUE(graph.set_outputs({x, x}));
  auto planned =
      lower(graph, PipelineConfig(4).with_input(x, {kF32, Layout::row_sharded(4)}), kIpu21);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(planned->outputs,
            (std::vector<MidValueId>{planned->inputs[0].value, planned->inputs[0].value}));
  EXPECT_EQ(planned->estimated_cycles, 0u);
  EXPECT_TRUE(planned->operations.empty());
}

TEST(Planner, Refusals) {
  StubCosts costs;
  {
    Mlp mlp(16, 64, 64);
    EXPECT_EQ(lower(mlp.graph, mlp.config(0), costs).error(),
              LoweringError(LoweringError::EmptyTileGroup{}));
    const PipelineConfig missing = PipelineConfig(4).with_automatic_input(mlp.x, kF16);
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
        PipelineConfig(1).with_automatic_input(x, kF16).with_automatic_input(w, kF16);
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
        PipelineConfig(4).with_automatic_input(x, kF16).with_automatic_input(w, kF16);
    EXPECT_EQ(lower(graph, config, costs).error(),
              LoweringError(LoweringError::NoCandidate{graph.operations()[0].id}));
  }
}

TEST(Planner, InsufficientMemoryReportsTheLeastBadPeaks) {
  ComputeGraph graph;
  const auto x = *graph.host_input("x", {1024, 1024});
  const auto y = *graph.gelu(x);
  ASSERT_TRUE(graph.set_outputs({y}));
  const PipelineConfig config = PipelineConfig(1).with_automatic_input(x, kF32);
  log::CapturingSubscriber captured;
  std::expected<MidGraph, LoweringError> planned = std::unexpected(LoweringError::EmptyTileGroup{});
  {
    log::ScopedSubscriber scope(captured);
    planned = lower(graph, config, kIpu21);
  }
  ASSERT_FALSE(planned);
  const auto* memory = planned.error().get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << planned.error();
  EXPECT_EQ(memory->operation, graph.operations()[0].id);
  const auto rejected = captured.events_named("rejected planning branch for memory");
  ASSERT_FALSE(rejected.empty());
  // The reported peaks are the smallest total among the rejected branches.
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const auto& event : rejected) {
    EXPECT_EQ(event.level, log::Level::Trace);
    least = std::min(least, std::get<std::uint64_t>(*event.find("total")));
    EXPECT_NE(event.find("plan"), nullptr);
  }
  EXPECT_EQ(memory->total, least);
}

// Two Gelu candidates with the same formats, and one with F32 formats.
PipelineConfig gelu_choices(graph::ValueId x) {
  const TensorFormat f16{kF16, Layout::row_sharded(1)};
  const TensorFormat f32{kF32, Layout::row_sharded(1)};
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
    ASSERT_TRUE(lower(graph, gelu_choices(x).with_planning_beam_width(0), costs));
  }
  EXPECT_EQ(*captured.events_named("retained planning beam")[0].find("retained"),
            log::FieldValue(std::uint64_t{1}));
}

TEST(Planner, LogsTheSpanAndTheSelection) {
  Mlp mlp(128, 256, 512);
  log::CapturingSubscriber captured(log::Level::Info);
  {
    log::ScopedSubscriber scope(captured);
    ASSERT_TRUE(lower(mlp.graph, mlp.config(4), kIpu21));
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

}  // namespace
}  // namespace orvik::codegen::mid
