// The whole compile of the main job's MLP without the residual addition
// (x [2 x tiles, 1024], W1, W2; GEMM, GELU, GEMM), from the graph to every
// tile's code: the time of every pass, the peak resident memory of the
// compile, and the size of the output.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "mlp.hpp"
#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/pipeline.hpp"

namespace {

using namespace orvik::codegen;

constexpr std::uint32_t ROUTINE_SLOT = 256;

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
  const auto mlp = orvik::bench::mlp_graph(tiles, false);
  pipeline::CompileOptions options;
  options.symbols = pipeline::nominal_routine_table(pipeline::TILE_MEMORY_BASE, ROUTINE_SLOT);
  options.exchange_code_base =
      pipeline::TILE_MEMORY_BASE + ROUTINE_SLOT * kernel::CALLABLE_ROUTINES.size();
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
BENCHMARK(BM_Compile)->Arg(64)->Arg(256)->Arg(1024)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace
