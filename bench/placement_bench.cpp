// Placement, the kernel build plan and kernel materialization of the main
// job's MLP without the residual addition (x [2 x tiles, 1024], W1, W2; GEMM,
// GELU, GEMM), planned and lowered to tiles once per tile count.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "mlp.hpp"
#include "orvik/codegen/kernel.hpp"
#include "orvik/codegen/low.hpp"
#include "orvik/codegen/place.hpp"

namespace {

using namespace orvik::codegen;
using low::LowProgram;
using low::LowShardId;

// The lowered MLP, or null when planning or lowering fails.
const LowProgram* program_for(std::uint16_t tiles) {
  // Lowered programs per tile count, kept for the whole process so every benchmark and repetition
  // reuses one planning and lowering; unique_ptr keeps each program at a fixed address while the
  // map grows.
  static std::map<std::uint16_t, std::unique_ptr<LowProgram>> programs;
  auto [slot, inserted] = programs.try_emplace(tiles);
  // Only the first call for a count does the work. A failure leaves the empty pointer in the map,
  // so later calls for that count return null without retrying.
  if (inserted) {
    const auto mlp = orvik::bench::plan_mlp(tiles, false);
    if (!mlp) return nullptr;
    auto program = low::lower_to_tiles(mlp->planned, mlp->config);
    if (!program) return nullptr;
    slot->second = std::make_unique<LowProgram>(std::move(*program));
  }
  return slot->second.get();
}

// Program sizes are reported so times can be compared against the shards and kernel runs each tile
// count produces.
void counters(benchmark::State& state, const LowProgram& program) {
  state.counters["shards"] = static_cast<double>(program.shards.size());
  state.counters["runs"] = static_cast<double>(program.kernel_runs.size());
}

// Skips the benchmark unless the MLP lowers at this tile count.
const LowProgram* lowered(benchmark::State& state) {
  const LowProgram* program = program_for(static_cast<std::uint16_t>(state.range(0)));
  // SkipWithError does not leave the benchmark, so callers still return on null before the timing
  // loop.
  if (!program) state.SkipWithError("planning or lowering the MLP failed");
  return program;
}

void BM_Place(benchmark::State& state) {
  const LowProgram* program = lowered(state);
  if (!program) return;
  for (auto _ : state) {
    // Placement runs from scratch on the same cached program each iteration; a failure skips the
    // rest.
    auto placement = place::place(*program);
    if (!placement) {
      state.SkipWithError(("placement failed: " + orvik::to_text(placement.error())).c_str());
      return;
    }
    benchmark::DoNotOptimize(placement);
  }
  counters(state, *program);
}
BENCHMARK(BM_Place)->Arg(64)->Arg(256)->Arg(1024)->Arg(1472)->Unit(benchmark::kMillisecond);

void BM_KernelBuildPlan(benchmark::State& state) {
  const LowProgram* program = lowered(state);
  if (!program) return;
  for (auto _ : state) {
    // The build plan is derived afresh from the whole program in each iteration.
    auto plan = kernel::KernelBuildPlan::from_program(*program);
    if (!plan) {
      state.SkipWithError(("no build plan: " + orvik::to_text(plan.error())).c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
  counters(state, *program);
}
BENCHMARK(BM_KernelBuildPlan)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond);

void BM_MaterializeAllRuns(benchmark::State& state) {
  const LowProgram* program = lowered(state);
  if (!program) return;
  // Placement and build plan are made once before the loop, so each iteration times only the
  // materializing of every kernel run.
  const auto placement = place::place(*program);
  const auto plan = kernel::KernelBuildPlan::from_program(*program);
  if (!placement || !plan) {
    state.SkipWithError("no placement or build plan");
    return;
  }
  // An empty override map is passed to every run.
  const std::map<LowShardId, orvik::codegen::TileAddress> overrides;
  for (auto _ : state) {
    // One iteration materializes every kernel run of the program in order; the first failure skips
    // the benchmark.
    for (const low::KernelRun& run : program->kernel_runs) {
      auto step = kernel::materialize_kernel_run(run, program->shards, placement->shard_addresses,
                                                 *plan, overrides);
      if (!step) {
        state.SkipWithError(("materialization failed: " + orvik::to_text(step.error())).c_str());
        return;
      }
      benchmark::DoNotOptimize(step);
    }
  }
  counters(state, *program);
}
BENCHMARK(BM_MaterializeAllRuns)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond);

// The same with one OperandAddresses for the whole pass, as the tile
// programs are built: each distinct operand view's offset is computed once.
void BM_MaterializeAllRunsKeptOffsets(benchmark::State& state) {
  const LowProgram* program = lowered(state);
  if (!program) return;
  const auto placement = place::place(*program);
  const auto plan = kernel::KernelBuildPlan::from_program(*program);
  if (!placement || !plan) {
    state.SkipWithError("no placement or build plan");
    return;
  }
  const std::map<LowShardId, orvik::codegen::TileAddress> overrides;
  for (auto _ : state) {
    // Built inside the loop, so its construction is timed, and the offsets it keeps are shared by
    // all runs of one pass but not carried over to the next iteration.
    kernel::OperandAddresses addresses(program->shards, placement->shard_addresses);
    for (const low::KernelRun& run : program->kernel_runs) {
      auto step = kernel::materialize_kernel_run(run, addresses, *plan, overrides);
      if (!step) {
        state.SkipWithError(("materialization failed: " + orvik::to_text(step.error())).c_str());
        return;
      }
      benchmark::DoNotOptimize(step);
    }
  }
  counters(state, *program);
}
BENCHMARK(BM_MaterializeAllRunsKeptOffsets)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond);

// The planned calls alone, without the operand addresses: the part of
// materialization that does not ask for byte spans.
void BM_PlanAllCalls(benchmark::State& state) {
  const LowProgram* program = lowered(state);
  if (!program) return;
  const auto plan = kernel::KernelBuildPlan::from_program(*program);
  if (!plan) {
    state.SkipWithError("no build plan");
    return;
  }
  for (auto _ : state) {
    for (const low::KernelRun& run : program->kernel_runs) {
      // Only the plan's call for each run is asked for; no shard addresses or placement are
      // involved.
      auto call = plan->call(run);
      if (!call) {
        state.SkipWithError(("no call: " + orvik::to_text(call.error())).c_str());
        return;
      }
      benchmark::DoNotOptimize(call);
    }
  }
  counters(state, *program);
}
BENCHMARK(BM_PlanAllCalls)->Arg(64)->Arg(256)->Arg(1024)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace
