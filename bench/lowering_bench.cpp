// Tile lowering of the main job's MLP with its rows scaled to the tiles
// (x [2 x tiles, 1024], W1 [1024, 2048], W2 [2048, 1024]; GEMM, GELU, GEMM,
// add x): the time should grow with the size of the lowered program.
#include <benchmark/benchmark.h>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/low.hpp"
#include "orvik/codegen/mid.hpp"

namespace {

using namespace orvik::codegen;

struct PlannedMlp {
  mid::PipelineConfig config;
  mid::MidGraph planned;
};

PlannedMlp plan_mlp(std::uint16_t tiles) {
  graph::ComputeGraph g;
  const auto x = *g.host_input("x", {2u * tiles, 1024});
  const auto w1 = *g.parameter("W1", {1024, 2048});
  const auto w2 = *g.parameter("W2", {2048, 1024});
  const auto y = *g.add(*g.gemm(*g.gelu(*g.gemm(x, w1)), w2), x);
  (void)g.set_outputs({y});
  mid::PipelineConfig config(tiles);
  for (auto v : {x, w1, w2})
    config = std::move(config).with_automatic_input(v, mid::Precision::F16{});
  auto planned = mid::lower(g, config, cost::Ipu21CostModel{});
  return {std::move(config), std::move(*planned)};
}

void BM_LowerMlpToTiles(benchmark::State& state) {
  const PlannedMlp mlp = plan_mlp(static_cast<std::uint16_t>(state.range(0)));
  std::size_t shards = 0, runs = 0, copies = 0, phases = 0;
  for (auto _ : state) {
    auto program = low::lower_to_tiles(mlp.planned, mlp.config);
    if (!program) {
      state.SkipWithError("lowering failed");
      return;
    }
    shards = program->shards.size();
    runs = program->kernel_runs.size();
    copies = program->local_copies.size();
    phases = program->exchange_phases.size();
    benchmark::DoNotOptimize(program);
  }
  state.counters["shards"] = static_cast<double>(shards);
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["copies"] = static_cast<double>(copies);
  state.counters["phases"] = static_cast<double>(phases);
}
BENCHMARK(BM_LowerMlpToTiles)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond);

}  // namespace
