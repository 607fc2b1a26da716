// Checking a phase decodes every row of the card and matches every
// receiver's selection against its sender's words.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "orvik/exchange.hpp"

namespace {

namespace ex = orvik::exchange;

// Tile 0 multicasts `words` words to every other tile of the card.
std::vector<std::vector<std::uint32_t>> broadcast_phase(const ex::Topology& topology,
                                                        std::uint32_t words,
                                                        std::uint32_t& horizon) {
  // Receivers are tiles 1 through C600_TILE_COUNT - 1, so the sending tile 0 is never among them.
  std::vector<std::uint16_t> receivers(ex::C600_TILE_COUNT - 1);
  std::iota(receivers.begin(), receivers.end(), std::uint16_t{1});
  auto plan = topology.multicast(0, receivers, words, 0);
  // One builder per tile, indexed by tile, so tiles that take no part still yield a row when
  // finished.
  std::vector<ex::PlanProgramBuilder> builders(ex::C600_TILE_COUNT);
  (void)ex::patch_sender_address(plan->sender, 0x60000);
  (void)builders[0].append_scheduled_row(plan->sender);
  // plan->receivers[i] goes to the builder of tile receivers[i], so the plan's receiver rows are
  // paired with `receivers` by position.
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    (void)ex::patch_receiver_address(plan->receivers[i], 0x70000);
    (void)builders[receivers[i]].append_scheduled_row(plan->receivers[i]);
  }
  // The horizon is the largest event_cycles of any builder; finishing every row to it makes all
  // rows of the phase run the same number of cycles, and the check is given the same value.
  horizon = 0;
  for (const auto& builder : builders) horizon = std::max(horizon, builder.event_cycles());
  std::vector<std::vector<std::uint32_t>> rows;
  for (auto& builder : builders) rows.push_back(*std::move(builder).finish(horizon));
  return rows;
}

void BM_CheckBroadcastPhase(benchmark::State& state) {
  const ex::Topology topology = ex::Topology::c600();
  std::uint32_t horizon = 0;
  // The argument is the word count; the rows are built once, outside the timed loop.
  const auto rows = broadcast_phase(topology, static_cast<std::uint32_t>(state.range(0)), horizon);
  for (auto _ : state) {
    auto checked = ex::check_phase_rows(rows, topology, horizon);
    // A phase that fails the check is reported as an error rather than timed.
    if (!checked) state.SkipWithError("phase does not check");
    benchmark::DoNotOptimize(checked);
  }
}
// Runs a 64-word and a 4148-word broadcast.
BENCHMARK(BM_CheckBroadcastPhase)->Arg(64)->Arg(4148)->Unit(benchmark::kMicrosecond);

}  // namespace
