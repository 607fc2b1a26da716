// Whole-graph planning at the full C600 tile count with the default beam.
#include <benchmark/benchmark.h>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"

namespace {

using namespace orvik::codegen;

struct Planned {
  graph::ComputeGraph graph;
  mid::PipelineConfig config{1472};
};

// x [rows, 1024], W1 [1024, hidden], W2 [hidden, 1024]: GEMM, GELU, GEMM,
// add x; the main job's MLP has 2944 rows on 1472 tiles.
Planned scaled_mlp(std::uint32_t hidden, std::uint32_t rows = 2944, std::uint16_t tiles = 1472) {
  Planned p{{}, mid::PipelineConfig(tiles)};
  const auto x = *p.graph.host_input("x", {rows, 1024});
  const auto w1 = *p.graph.parameter("W1", {1024, hidden});
  const auto w2 = *p.graph.parameter("W2", {hidden, 1024});
  const auto h = *p.graph.gelu(*p.graph.gemm(x, w1));
  const auto y = *p.graph.add(*p.graph.gemm(h, w2), x);
  (void)p.graph.set_outputs({y});
  for (auto v : {x, w1, w2})
    p.config = std::move(p.config).with_automatic_input(v, mid::Precision::F16{});
  return p;
}

// x [2944, 1024], then `layers` times GEMM with one shared W [1024, 1024]
// and GELU: planning time should grow linearly with the layers.
Planned chain(std::uint32_t layers) {
  Planned p;
  auto y = *p.graph.host_input("x", {2944, 1024});
  const auto w = *p.graph.parameter("W", {1024, 1024});
  for (std::uint32_t i = 0; i < layers; ++i) y = *p.graph.gelu(*p.graph.gemm(y, w));
  (void)p.graph.set_outputs({y});
  for (const auto& input : p.graph.inputs())
    p.config = std::move(p.config).with_automatic_input(input.value, mid::Precision::F16{});
  return p;
}

// Query, key and value [16, 1472, width]; flash attention, then a
// [width, 64] projection.
Planned attention_block(std::uint32_t width) {
  Planned p;
  const auto q = *p.graph.host_input("q", {16, 1472, width});
  const auto k = *p.graph.host_input("k", {16, 1472, width});
  const auto v = *p.graph.host_input("v", {16, 1472, width});
  const auto w = *p.graph.parameter("w", {width, 64});
  const auto y = *p.graph.gemm(*p.graph.flash_attention(q, k, v), w);
  (void)p.graph.set_outputs({y});
  for (auto id : {q, k, v, w})
    p.config = std::move(p.config).with_automatic_input(id, mid::Precision::F16{});
  return p;
}

// Times whole planning runs; `refused` says whether the plan is expected to
// fail its memory test (and so stops at the operation that does not fit).
void plan(benchmark::State& state, const Planned& p, bool refused) {
  const cost::Ipu21CostModel costs;
  for (auto _ : state) {
    auto planned = mid::lower(p.graph, p.config, costs);
    if (planned.has_value() == refused) state.SkipWithError("unexpected planning outcome");
    benchmark::DoNotOptimize(planned);
  }
}

// With a 4096-wide hidden layer the second GEMM fits no tile under the
// default candidates: this measures the search up to that refusal.
void BM_PlanScaledMlp4096Refused1472(benchmark::State& state) {
  plan(state, scaled_mlp(4096), true);
}
BENCHMARK(BM_PlanScaledMlp4096Refused1472)->Unit(benchmark::kMillisecond);

void BM_PlanScaledMlp2048_1472(benchmark::State& state) { plan(state, scaled_mlp(2048), false); }
BENCHMARK(BM_PlanScaledMlp2048_1472)->Unit(benchmark::kMillisecond);

// The same rows per tile on 64 tiles: against the full card, the time should
// grow far less than the tile count.
void BM_PlanScaledMlp2048_64(benchmark::State& state) {
  plan(state, scaled_mlp(2048, 2 * 64, 64), false);
}
BENCHMARK(BM_PlanScaledMlp2048_64)->Unit(benchmark::kMillisecond);

void BM_PlanChain1_1472(benchmark::State& state) { plan(state, chain(1), false); }
BENCHMARK(BM_PlanChain1_1472)->Unit(benchmark::kMillisecond);

void BM_PlanChain32_1472(benchmark::State& state) { plan(state, chain(32), false); }
BENCHMARK(BM_PlanChain32_1472)->Unit(benchmark::kMillisecond);

void BM_PlanChain256_1472(benchmark::State& state) { plan(state, chain(256), false); }
BENCHMARK(BM_PlanChain256_1472)->Unit(benchmark::kMillisecond);

// Heads 64 wide: a whole head of query, key, value and output is more than
// one tile holds, so the attention is refused.
void BM_PlanAttention64Refused1472(benchmark::State& state) {
  plan(state, attention_block(64), true);
}
BENCHMARK(BM_PlanAttention64Refused1472)->Unit(benchmark::kMillisecond);

void BM_PlanAttention16_1472(benchmark::State& state) { plan(state, attention_block(16), false); }
BENCHMARK(BM_PlanAttention16_1472)->Unit(benchmark::kMillisecond);

}  // namespace
