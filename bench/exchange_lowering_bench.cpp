// Exchange lowering of the main job's MLP with its rows scaled to the tiles
// (x [2 x tiles, width], W1 [width, 2 x width], W2 [2 x width, width]; GEMM,
// GELU, GEMM, as the main job builds it), planned, lowered to tiles and
// placed once outside the timing. The main job's width is 1024; narrower
// widths show how the time follows the rows.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/exchange.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/low.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/codegen/place.hpp"
#include "orvik/support/tagged.hpp"

namespace {

using namespace orvik::codegen;

struct PlacedMlp {
  low::LowProgram program;
  place::Placement placement;
};

// The placed MLP, or why it could not be built.
std::expected<PlacedMlp, std::string> placed_mlp(std::uint16_t tiles, std::uint32_t width) {
  graph::ComputeGraph g;
  const auto x = *g.host_input("x", {2u * tiles, width});
  const auto w1 = *g.parameter("W1", {width, 2 * width});
  const auto w2 = *g.parameter("W2", {2 * width, width});
  const auto y = *g.gemm(*g.gelu(*g.gemm(x, w1)), w2);
  (void)g.set_outputs({y});
  mid::PipelineConfig config(tiles);
  for (auto v : {x, w1, w2})
    config = std::move(config).with_automatic_input(v, mid::Precision::F16{});
  auto planned = mid::lower(g, config, cost::Ipu21CostModel{});
  if (!planned) return std::unexpected("planning: " + orvik::to_text(planned.error()));
  auto program = low::lower_to_tiles(*planned, config);
  if (!program) return std::unexpected("tile lowering: " + orvik::to_text(program.error()));
  auto placement = place::place(*program);
  if (!placement) return std::unexpected("placement: " + orvik::to_text(placement.error()));
  return PlacedMlp{std::move(*program), std::move(*placement)};
}

void BM_LowerMlpExchanges(benchmark::State& state) {
  const auto mlp = placed_mlp(static_cast<std::uint16_t>(state.range(0)),
                              static_cast<std::uint32_t>(state.range(1)));
  if (!mlp) {
    state.SkipWithError(mlp.error().c_str());
    return;
  }
  const auto topology = orvik::exchange::Topology::c600();
  std::size_t phases = 0, words = 0, transfers = 0, destinations = 0;
  for (auto _ : state) {
    auto lowered = exchange::lower_exchanges(mlp->program, mlp->placement, topology);
    if (!lowered) {
      state.SkipWithError(("exchange lowering: " + orvik::to_text(lowered.error())).c_str());
      return;
    }
    phases = lowered->size();
    words = 0;
    for (const auto& phase : *lowered)
      for (const auto& row : phase.rows) words += row.size();
    benchmark::DoNotOptimize(lowered);
  }
  for (const auto& phase : mlp->program.exchange_phases) {
    transfers += phase.transfers.size();
    for (const auto& transfer : phase.transfers) destinations += transfer.destinations.size();
  }
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["destinations"] = static_cast<double>(destinations);
  state.counters["row_words"] = static_cast<double>(words);
}
BENCHMARK(BM_LowerMlpExchanges)
    ->ArgNames({"tiles", "width"})
    ->ArgsProduct({{64, 256, 1024, 1472}, {1024, 512, 256}})
    ->Unit(benchmark::kMillisecond);

// A full-card broadcast phase built by hand: each of `sources` tiles sends a
// 16 KiB block (4096 words, one chunk) to every other tile. Every chunk
// shares all tiles with the one before, so the chunks run one after another,
// each a multicast to 1471 receivers.
PlacedMlp broadcast_phase(std::uint16_t tiles, std::uint16_t sources) {
  constexpr std::uint32_t ELEMENTS = 4096;
  PlacedMlp built;
  low::LowProgram& program = built.program;
  program.tile_count = tiles;
  program.tiles = low::empty_work_lists(tiles);
  std::vector<std::uint32_t> next_address(tiles, 0x60000);
  auto shard = [&](std::uint16_t tile, low::ShardDefinition definition) {
    const low::LowShardId id{static_cast<std::uint32_t>(program.shards.size())};
    const mid::TensorFormat format{
        mid::Precision::F32{},
        mid::Layout{mid::ElementOrder::RowMajor{}, mid::TensorTiling::replicated(1),
                    mid::MemoryClass::Ipu21Standard}};
    program.shards.push_back(low::LowShard{id,
                                           tile,
                                           mid::TensorType({ELEMENTS}, format),
                                           {{0, 0, ELEMENTS, ELEMENTS}},
                                           std::move(definition)});
    built.placement.shard_addresses[id] = next_address[tile];
    next_address[tile] += ELEMENTS * 4;
    return id;
  };
  low::ExchangePhase phase{
      low::ExchangePhaseId{0}, {std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}}, {}};
  for (std::uint16_t s = 0; s < sources; ++s) {
    const auto source = shard(s, low::ShardDefinition::Value{mid::MidValueId{s}});
    std::vector<low::LowShardId> destinations;
    for (std::uint16_t t = 0; t < tiles; ++t) {
      if (t != s) destinations.push_back(shard(t, low::ShardDefinition::ExchangeStaging{}));
    }
    phase.transfers.push_back(
        {low::ShardView{source, program.shards[source.index()].extents}, destinations});
  }
  program.exchange_phases.push_back(std::move(phase));
  for (auto& list : program.tiles) list.work.push_back(low::TileWork::Exchange{{0}});
  built.placement.tile_data_end = next_address;
  return built;
}

void BM_LowerBroadcastPhase(benchmark::State& state) {
  const auto phase = broadcast_phase(1472, static_cast<std::uint16_t>(state.range(0)));
  const auto topology = orvik::exchange::Topology::c600();
  for (auto _ : state) {
    auto lowered = exchange::lower_exchanges(phase.program, phase.placement, topology);
    if (!lowered) {
      state.SkipWithError(("exchange lowering: " + orvik::to_text(lowered.error())).c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_LowerBroadcastPhase)
    ->ArgName("sources")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
