// Emission runs once per tile, so a full card emits 1472 programs: these
// measure one tile's program of a typical and of a long schedule.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "orvik/codegen/emit.hpp"
#include "orvik/exchange.hpp"

namespace {

using namespace orvik::codegen;
namespace ex = orvik::exchange;

// `steps` steps alternating exchange rows and kernel calls, with a repeat
// over a pipelined body in the middle.
TileProgram tile_program(std::uint32_t steps) {
  // Every exchange step, in the repeat body or outside it, shares this one five-word row, so steps
  // differ only in the address they are given.
  const std::vector<std::uint32_t> active = {ex::EXCHANGE_ROW_ENTRY, ex::delay_xpic(12, 0, 7),
                                             ex::delay_pic(3, 0, 0x18000), ex::delay(40),
                                             ex::EXCHANGE_ROW_RETURN};
  TileProgram program{17, {}};
  // Advances by 32 after each exchange step, inside the repeat body too, so every row gets its own
  // address: 0x40000, 0x40020, 0x40040 and so on.
  std::uint32_t row_address = 0x40000;
  // Even indices call the GEMM kernel and odd ones GELU, with the output and second operand spaced
  // by index; for i = 3 that is GELU writing 0x600C0 and reading 0x90060.
  const auto kernel = [](std::uint32_t i, TileAddress input) {
    return ComputeStep{i % 2 == 0 ? "orvik_gemm_f16_small" : "orvik_gelu_f16",
                       TileAddress::Absolute{0x60000 + 64 * i},
                       {input, TileAddress::Absolute{0x90000 + 32 * i}},
                       {i, 0x123456},
                       {}};
  };
  RepeatStep repeat{24, {{0x70000, 4096}, {0xA0000, 0x20000}}, {}, {}};
  for (std::uint32_t i = 0; i < steps; ++i) {
    // Only the middle step holds the repeat, with eight exchange and kernel pairs (16 body steps);
    // for 300 steps that is i = 150, which would otherwise have been an exchange.
    if (i == steps / 2) {
      for (std::uint32_t j = 0; j < 8; ++j) {
        repeat.body.push_back(ExchangeStep{row_address, active, {}});
        repeat.body.push_back(kernel(j, TileAddress::RepeatPointer{1, 64 * j}));
        row_address += 32;
      }
      program.steps.push_back(std::move(repeat));
    } else if (i % 3 == 0) {
      program.steps.push_back(ExchangeStep{row_address, active, {}});
      row_address += 32;
    } else {
      program.steps.push_back(kernel(i, TileAddress::Absolute{0x80000 + 128 * i}));
    }
  }
  return program;
}

SymbolTable symbols() {
  return {{"orvik_static_worker_barrier", 0x50000},
          {"orvik_static_complete", 0x50004},
          {"orvik_static_host_run", 0x50008},
          {"orvik_static_repeat_call", 0x5000C},
          {"orvik_static_sample_cycle", 0x50010},
          {"orvik_gemm_f16_small", 0x50100},
          {"orvik_gelu_f16", 0x50800}};
}

void BM_EmitTile(benchmark::State& state) {
  const TileProgram program = tile_program(static_cast<std::uint32_t>(state.range(0)));
  const SymbolTable table = symbols();
  HostProgram host;
  host.inputs = {{0x51000, true, 0x58000}, {0x51100, false, {}}};
  host.outputs = {{0x51200, true, 0x58100}};
  CodegenOptions options;
  options.code_address = 0x52000;
  options.invocations = 4;
  for (auto _ : state) {
    auto generated = emit(program, table, host, options);
    benchmark::DoNotOptimize(generated);
  }
  // Items are the requested step count per emit, with the repeat counted as a single step however
  // large its body.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmitTile)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
