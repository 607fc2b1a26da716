// Exchange plans are built for every chunk of every exchange phase, so their
// cost scales with the program: these measure whole-card sweeps.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "orvik/exchange.hpp"

namespace {

using orvik::exchange::C600_TILE_COUNT;
using orvik::exchange::PlanProgramBuilder;
using orvik::exchange::Topology;

// Point-to-point plans for every ordered pair of distinct C600 tiles.
void BM_PointToPointAllPairs(benchmark::State& state) {
  const Topology topology = Topology::c600();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::int64_t plans = 0;
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < C600_TILE_COUNT; ++sender) {
      for (std::uint16_t receiver = 0; receiver < C600_TILE_COUNT; ++receiver) {
        if (sender == receiver) continue;
        auto plan = topology.point_to_point(sender, receiver, count);
        benchmark::DoNotOptimize(plan);
        ++plans;
      }
    }
  }
  state.SetItemsProcessed(plans);
}
BENCHMARK(BM_PointToPointAllPairs)->Arg(4)->Arg(4148)->Unit(benchmark::kMillisecond);

// A multicast plan from every tile to the four tiles that follow it.
void BM_MulticastToFour(benchmark::State& state) {
  const Topology topology = Topology::c600();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::int64_t plans = 0;
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < C600_TILE_COUNT; ++sender) {
      std::array<std::uint16_t, 4> receivers{};
      for (std::uint16_t i = 0; i < 4; ++i) {
        receivers[i] = static_cast<std::uint16_t>((sender + 1 + i) % C600_TILE_COUNT);
      }
      auto plan = topology.multicast(sender, receivers, count, 0);
      benchmark::DoNotOptimize(plan);
      ++plans;
    }
  }
  state.SetItemsProcessed(plans);
}
BENCHMARK(BM_MulticastToFour)->Arg(4)->Arg(4148)->Unit(benchmark::kMicrosecond);

// One phase in which every tile sends one chunk to its neighbour: build,
// finalize, patch and merge every plan, then finish every row.
void BM_RingPhaseRows(benchmark::State& state) {
  const Topology topology = Topology::c600();
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::vector<PlanProgramBuilder> builders(C600_TILE_COUNT);
    std::uint32_t horizon = 0;
    for (std::uint16_t sender = 0; sender < C600_TILE_COUNT; ++sender) {
      const auto receiver = static_cast<std::uint16_t>((sender + 1) % C600_TILE_COUNT);
      auto plan = topology.point_to_point(sender, receiver, 256);
      auto receiver_row = orvik::exchange::finalize_point_receiver(
          plan->receiver, topology.logical_to_physical[sender]);
      (void)orvik::exchange::patch_sender_address(plan->sender, 0x60000);
      (void)orvik::exchange::patch_receiver_address(*receiver_row, 0x70000);
      (void)builders[sender].append_scheduled_row(plan->sender);
      (void)builders[receiver].append_scheduled_row(*receiver_row);
    }
    for (const auto& builder : builders) horizon = std::max(horizon, builder.event_cycles());
    for (auto& builder : builders) {
      auto row = std::move(builder).finish(horizon);
      benchmark::DoNotOptimize(row);
      ++rows;
    }
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_RingPhaseRows)->Unit(benchmark::kMicrosecond);

}  // namespace
