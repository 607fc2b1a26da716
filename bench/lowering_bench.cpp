// Tile lowering of the main job's MLP with its rows scaled to the tiles
// (x [2 x tiles, 1024], W1 [1024, 2048], W2 [2048, 1024]; GEMM, GELU, GEMM,
// add x): the time should grow with the size of the lowered program.
#include <benchmark/benchmark.h>

#include "mlp.hpp"
#include "orvik/codegen/low.hpp"

namespace {

using namespace orvik::codegen;

void BM_LowerMlpToTiles(benchmark::State& state) {
  const auto mlp = orvik::bench::plan_mlp(static_cast<std::uint16_t>(state.range(0)), true);
  if (!mlp) {
    state.SkipWithError("planning failed");
    return;
  }
  std::size_t shards = 0, runs = 0, copies = 0, phases = 0;
  for (auto _ : state) {
    auto program = low::lower_to_tiles(mlp->planned, mlp->config);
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
