// The whole compile of the MLP without the residual addition (x [2 x tiles,
// K], W1 [K, N], W2 [N, K]; GEMM, GELU, GEMM), from the graph to every
// tile's code: the time of every pass, the peak resident memory of the
// compile, and the size of the output. The main job's K = 512, N = 1024
// compiles; with K = 1024, N = 2048 the exchange rows outgrow their window
// and the run stops with that error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "mlp.hpp"
#include "orvik/codegen/pipeline.hpp"

namespace {

using namespace orvik::codegen;

// Peak resident set size of the process, in bytes, from the kernel's
// high-water mark; resetting it first makes it the peak of what follows.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_Compile(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const auto mlp = orvik::bench::mlp_graph(tiles, false, static_cast<std::uint32_t>(state.range(1)),
                                           static_cast<std::uint32_t>(state.range(2)));
  const pipeline::CompileOptions options = pipeline::nominal_layout();
  double peak = 0;
  for (auto _ : state) {
    reset_peak_memory();
    auto compiled = pipeline::compile(mlp.graph, mlp.config, options);
    if (!compiled) {
      state.SkipWithError(("compile failed: " + orvik::to_text(compiled.error())).c_str());
      return;
    }
    peak = std::max(peak, peak_memory());
    state.PauseTiming();
    for (const pipeline::PassTime& pass : compiled->times) {
      state.counters[std::string(pass.pass) + "_ms"] =
          std::chrono::duration<double, std::milli>(pass.elapsed).count();
    }
    double code = 0;
    double words = 0;
    for (const GeneratedProgram& program : compiled->programs) {
      code += static_cast<double>(program.bytes.size());
      for (const PlacedExchangeRow& row : program.exchange_rows) {
        words += static_cast<double>(row.words.size());
      }
    }
    state.counters["code_bytes"] = code;
    state.counters["row_words"] = words;
    state.counters["window_bytes"] = compiled->exchange_code_end - compiled->exchange_code_start;
    compiled = {};
    state.ResumeTiming();
  }
  state.counters["peak_bytes"] = peak;
}
BENCHMARK(BM_Compile)
    ->ArgNames({"tiles", "K", "N"})
    ->ArgsProduct({{64, 256, 1024, 1472}, {512}, {1024}})
    ->Args({1472, 1024, 2048})
    ->Unit(benchmark::kMillisecond);

}  // namespace
