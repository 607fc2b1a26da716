// Planning at full scale: the default candidates of the whole card, and the
// candidate plans of one large GEMM with their cycle and memory estimates.

#include <benchmark/benchmark.h>

#include <vector>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/estimate.hpp"
#include "orvik/codegen/mid.hpp"

namespace {

using namespace orvik::codegen;

constexpr std::uint16_t TILES = 1472;

struct LargeGemm {
  mid::PipelineConfig config{TILES};
  graph::Operation operation{graph::OperationId{0},
                             {graph::ValueId{0}, graph::ValueId{1}},
                             {graph::ValueId{2}},
                             graph::OperationKind::Gemm{}};
  std::vector<mid::TensorType> inputs{
      mid::TensorType({2944, 1024}, mid::Precision::F16{}, mid::Layout::row_sharded(TILES)),
      mid::TensorType({1024, 4096}, mid::Precision::F16{}, mid::Layout::row_sharded(TILES))};
  mid::TensorShape output{2944, 4096};
};

void BM_DefaultOperatorCandidates(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mid::default_operator_candidates(TILES));
}
BENCHMARK(BM_DefaultOperatorCandidates)->Unit(benchmark::kMillisecond);

void BM_PlansForLargeGemm(benchmark::State& state) {
  const LargeGemm gemm;
  std::size_t count = 0;
  for (auto _ : state) {
    const auto list = mid::plans(gemm.operation, gemm.inputs, gemm.output, gemm.config);
    count = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["plans"] = static_cast<double>(count);
}
BENCHMARK(BM_PlansForLargeGemm)->Unit(benchmark::kMillisecond);

// What the planner spends per operation on one branch: cycles and memory of
// every plan, with the operands in the plan's formats.
void BM_EvaluatePlansForLargeGemm(benchmark::State& state) {
  const LargeGemm gemm;
  const auto list = mid::plans(gemm.operation, gemm.inputs, gemm.output, gemm.config);
  const cost::Ipu21CostModel costs;
  for (auto _ : state) {
    for (const mid::Plan& plan : list) {
      const std::vector<mid::TensorType> inputs{
          mid::TensorType(gemm.inputs[0].shape, plan.requirements.inputs[0].format),
          mid::TensorType(gemm.inputs[1].shape, plan.requirements.inputs[1].format)};
      const mid::TensorType output(gemm.output, plan.requirements.output.format);
      benchmark::DoNotOptimize(
          costs.operator_cycles(plan.operator_, plan.dispatch, inputs, output));
      benchmark::DoNotOptimize(estimate::operator_memory_estimate(plan.dispatch, inputs, output));
    }
  }
  state.counters["plans"] = static_cast<double>(list.size());
}
BENCHMARK(BM_EvaluatePlansForLargeGemm)->Unit(benchmark::kMillisecond);

}  // namespace
