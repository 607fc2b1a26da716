// Placement, the kernel build plan and kernel materialization over a
// full-card program: every tile streams 32 weight panels by exchange into
// interleaved staging, runs 16 GEMM blocks per panel and one GELU, about 36
// shards and 513 kernel runs per tile. The same shape as a lowered MLP layer,
// built by hand so that the figures do not depend on the planner.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>

#include "orvik/codegen/kernel.hpp"
#include "orvik/codegen/low.hpp"
#include "orvik/codegen/place.hpp"

namespace {

using namespace orvik::codegen;
using low::LowProgram;
using low::LowShardId;
using mid::AmpOrder;
using mid::MemoryClass;
using mid::Precision;

constexpr std::uint32_t ROWS = 16;
constexpr std::uint32_t INNER = 2048;
constexpr std::uint32_t COLUMNS = 1024;
constexpr std::uint32_t BLOCK = 64;
constexpr std::uint32_t PANELS = INNER / BLOCK;

mid::TensorFormat f16(AmpOrder order, MemoryClass memory_class = MemoryClass::Ipu21Standard) {
  return {Precision::F16{}, mid::Layout{mid::ElementOrder::Amp{order},
                                        mid::TensorTiling::replicated(1), memory_class}};
}

low::ShardView narrowed(const low::LowShard& shard, std::size_t axis, std::uint32_t start) {
  low::ShardView view{shard.id, shard.extents};
  view.extents[axis].start = start;
  view.extents[axis].logical_end = start + BLOCK;
  view.extents[axis].physical_end = start + BLOCK;
  return view;
}

LowProgram synthetic_program(std::uint16_t tiles) {
  LowProgram program;
  program.tile_count = tiles;
  program.tiles = low::empty_work_lists(tiles);
  auto shard = [&](std::uint16_t tile, std::uint32_t rows, std::uint32_t cols,
                   const mid::TensorFormat& format, low::ShardDefinition definition) {
    const LowShardId id{static_cast<std::uint32_t>(program.shards.size())};
    program.shards.push_back(low::LowShard{id,
                                           tile,
                                           mid::TensorType({rows, cols}, format),
                                           {{0, 0, rows, rows}, {1, 0, cols, cols}},
                                           std::move(definition)});
    return id;
  };
  const auto staging_format = f16(AmpOrder::RightK64, MemoryClass::Ipu21Interleaved);
  std::vector<LowShardId> x, w, h, g;
  std::vector<std::vector<LowShardId>> staging(tiles);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    x.push_back(shard(t, ROWS, INNER, f16(AmpOrder::Left), low::ShardDefinition::Value{{0}}));
    w.push_back(shard(t, BLOCK, COLUMNS, staging_format, low::ShardDefinition::Value{{1}}));
    h.push_back(shard(t, ROWS, COLUMNS, f16(AmpOrder::Output), low::ShardDefinition::Value{{2}}));
    g.push_back(shard(t, ROWS, COLUMNS, f16(AmpOrder::Left), low::ShardDefinition::Value{{3}}));
    for (std::uint32_t k = 0; k < PANELS; ++k) {
      staging[t].push_back(
          shard(t, BLOCK, COLUMNS, staging_format, low::ShardDefinition::ExchangeStaging{}));
    }
  }
  program.inputs.push_back({"x", graph::GraphInputKind::Host, {0}, x});
  program.inputs.push_back({"w", graph::GraphInputKind::Parameter, {1}, w});
  program.outputs.push_back({{3}, g});

  const auto gemm_requirements = low::KernelRequirements::Operator{mid::OperatorRequirements{
      {mid::OperandRequirement(f16(AmpOrder::Left), 32),
       mid::OperandRequirement(staging_format, 32)},
      mid::OperandRequirement(f16(AmpOrder::Output), 32),
      mid::OutputAliasing::Fresh{},
      {mid::MemoryRelation::DistinctElements{
          {mid::MemoryOperand::Output{}, mid::MemoryOperand::Input{0}}}}}};
  const low::WorkProvenance provenance{graph::OperationId{0}, mid::MidValueId{2},
                                       low::WorkReason::OperatorKernel{}};
  std::shared_ptr<const low::KernelRunMetadata> metadata[2];
  auto append_run = [&](std::uint16_t t, low::KernelRun run, std::size_t kind) {
    if (metadata[kind]) {
      run.share_metadata(metadata[kind]);
    } else {
      metadata[kind] = run.shared_metadata();
    }
    program.tiles[t].work.push_back(
        low::TileWork::Kernel{{static_cast<std::uint32_t>(program.kernel_runs.size())}});
    program.kernel_runs.push_back(std::move(run));
  };
  for (std::uint32_t k = 0; k < PANELS; ++k) {
    // Tile t receives panel k from the weights of tile t + k + 1.
    std::vector<low::LogicalExchange> transfers;
    for (std::uint16_t t = 0; t < tiles; ++t) {
      const auto& source = program.shards[w[(t + k + 1) % tiles].index()];
      transfers.push_back({{source.id, source.extents}, {staging[t][k]}});
    }
    std::sort(transfers.begin(), transfers.end(),
              [](const auto& a, const auto& b) { return a.source < b.source; });
    const low::ExchangePhaseId phase{static_cast<std::uint32_t>(program.exchange_phases.size())};
    program.exchange_phases.push_back({phase, provenance, std::move(transfers)});
    const auto mode = k == 0 ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
    const auto spec = mid::TileKernelSpec::Gemm{Precision::F16{}, mid::AccumulationPrecision::F32,
                                                mode, mid::GemmWeightLoad::Interleaved};
    for (std::uint16_t t = 0; t < tiles; ++t) {
      program.tiles[t].work.push_back(low::TileWork::Exchange{phase});
      for (std::uint32_t j = 0; j < COLUMNS / BLOCK; ++j) {
        append_run(
            t,
            low::KernelRun(provenance, low::TileKernel::Planned{spec},
                           {{{narrowed(program.shards[x[t].index()], 1, k * BLOCK)}},
                            {{narrowed(program.shards[staging[t][k].index()], 1, j * BLOCK)}}},
                           narrowed(program.shards[h[t].index()], 1, j * BLOCK), gemm_requirements),
            k == 0 ? 0 : 1);
      }
    }
  }
  const auto gelu_requirements = low::KernelRequirements::Operator{
      mid::OperatorRequirements{{mid::OperandRequirement(f16(AmpOrder::Output), 32)},
                                mid::OperandRequirement(f16(AmpOrder::Left), 32),
                                mid::OutputAliasing::Fresh{},
                                {}}};
  std::shared_ptr<const low::KernelRunMetadata> gelu;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    low::KernelRun run(provenance, low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}},
                       {{{{h[t], program.shards[h[t].index()].extents}}}},
                       {g[t], program.shards[g[t].index()].extents}, gelu_requirements);
    if (gelu) {
      run.share_metadata(gelu);
    } else {
      gelu = run.shared_metadata();
    }
    program.tiles[t].work.push_back(
        low::TileWork::Kernel{{static_cast<std::uint32_t>(program.kernel_runs.size())}});
    program.kernel_runs.push_back(std::move(run));
  }
  return program;
}

const LowProgram& program_for(std::uint16_t tiles) {
  static std::map<std::uint16_t, std::unique_ptr<LowProgram>> programs;
  auto& slot = programs[tiles];
  if (!slot) slot = std::make_unique<LowProgram>(synthetic_program(tiles));
  return *slot;
}

void counters(benchmark::State& state, const LowProgram& program) {
  state.counters["shards"] = static_cast<double>(program.shards.size());
  state.counters["runs"] = static_cast<double>(program.kernel_runs.size());
}

void BM_Place(benchmark::State& state) {
  const LowProgram& program = program_for(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    auto placement = place::place(program);
    if (!placement) state.SkipWithError("placement failed");
    benchmark::DoNotOptimize(placement);
  }
  counters(state, program);
}
BENCHMARK(BM_Place)->Arg(64)->Arg(256)->Arg(1024)->Arg(1472)->Unit(benchmark::kMillisecond);

void BM_KernelBuildPlan(benchmark::State& state) {
  const LowProgram& program = program_for(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    auto plan = kernel::KernelBuildPlan::from_program(program);
    if (!plan) state.SkipWithError("no build plan");
    benchmark::DoNotOptimize(plan);
  }
  counters(state, program);
}
BENCHMARK(BM_KernelBuildPlan)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond);

void BM_MaterializeAllRuns(benchmark::State& state) {
  const LowProgram& program = program_for(static_cast<std::uint16_t>(state.range(0)));
  const auto placement = place::place(program);
  const auto plan = kernel::KernelBuildPlan::from_program(program);
  if (!placement || !plan) {
    state.SkipWithError("no placement or build plan");
    return;
  }
  const std::map<LowShardId, orvik::codegen::TileAddress> overrides;
  for (auto _ : state) {
    for (const low::KernelRun& run : program.kernel_runs) {
      auto step = kernel::materialize_kernel_run(run, program.shards, placement->shard_addresses,
                                                 *plan, overrides);
      if (!step) state.SkipWithError("materialization failed");
      benchmark::DoNotOptimize(step);
    }
  }
  counters(state, program);
}
BENCHMARK(BM_MaterializeAllRuns)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond);

}  // namespace
