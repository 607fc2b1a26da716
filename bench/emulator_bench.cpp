// Emulating the compiled MLP (x [2 x tiles, K], W1 [K, N], W2 [N, K]):
// loading every tile, running every tile's code and every exchange phase,
// and reading the output back. The compile is done once, outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>

#include "mlp.hpp"
#include "orvik/codegen/pipeline.hpp"
#include "orvik/emulator/machine.hpp"
#include "orvik/emulator/numeric.hpp"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;

// Fills the shape with uniform values in [-1, 1] rounded to F16, drawn from a generator seeded by
// `seed`, so each run gets the same inputs.
emulator::Tensor random_tensor(std::vector<std::uint32_t> shape, std::uint32_t seed) {
  emulator::Tensor tensor;
  tensor.shape = codegen::graph::TensorShape(std::move(shape));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> values(-1.0, 1.0);
  tensor.values.resize(tensor.element_count());
  for (auto& v : tensor.values) v = emulator::round_to(codegen::mid::Precision::F16{}, values(rng));
  return tensor;
}

double milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void BM_Emulate(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const auto model = static_cast<std::uint32_t>(state.range(1));
  const auto hidden = static_cast<std::uint32_t>(state.range(2));
  const auto mlp = bench::mlp_graph(tiles, false, model, hidden);
  const auto options = codegen::pipeline::nominal_layout();
  const auto compiled = codegen::pipeline::compile(mlp.graph, mlp.config, options);
  // A failed compile skips the benchmark before any timed iteration runs.
  if (!compiled) {
    state.SkipWithError(("compile failed: " + to_text(compiled.error())).c_str());
    return;
  }
  // Shapes follow the graph built above: x has two rows per tile, and each input gets its own
  // seed.
  const emulator::Inputs inputs{{"x", random_tensor({2u * tiles, model}, 1)},
                                {"W1", random_tensor({model, hidden}, 2)},
                                {"W2", random_tensor({hidden, model}, 3)}};
  for (auto _ : state) {
    const auto started = Clock::now();
    auto machine = emulator::Machine::load(*compiled, options.symbols, inputs);
    const auto loaded = Clock::now();
    // Errors carry forward: a failed load becomes the run's error and a failed run becomes the
    // outputs' error, so the single check below covers all three stages.
    auto stats = machine ? machine->run() : std::unexpected(machine.error());
    const auto ran = Clock::now();
    auto outputs = stats ? machine->outputs() : std::unexpected(stats.error());
    if (!outputs) {
      state.SkipWithError(("emulation failed: " + to_text(outputs.error())).c_str());
      return;
    }
    // The three timings split one iteration at the clock reads around load, run and readback;
    // counters are overwritten each iteration, so they hold the last one.
    state.counters["load_ms"] = milliseconds(loaded - started);
    state.counters["run_ms"] = milliseconds(ran - loaded);
    state.counters["read_ms"] = milliseconds(Clock::now() - ran);
    state.counters["phases"] = stats->phases;
    state.counters["words_exchanged"] = static_cast<double>(stats->words_exchanged);
    state.counters["routine_calls"] = static_cast<double>(stats->routine_calls);
  }
}
// Each configuration runs exactly one iteration, at 64 and at 1472 tiles with K = 512 and N =
// 1024.
BENCHMARK(BM_Emulate)
    ->ArgNames({"tiles", "K", "N"})
    ->ArgsProduct({{64, 1472}, {512}, {1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
