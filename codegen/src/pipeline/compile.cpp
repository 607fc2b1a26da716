/*
 * Drives a compute graph through the code generator's passes in a fixed order: planning, lowering
 * to tiles, placement, kernel build planning and exchange lowering. Each pass is timed, and its
 * error is wrapped in that pass's PipelineError variant. Later passes read what earlier ones
 * stored in the CompiledProgram, so the order cannot be rearranged freely. The tile lowering built
 * from those results gives the exchange code range, then lowers, emits and bounds-checks one tile
 * program at a time. Helpers build a nominal layout whose routine symbols are packed just below
 * the data base.
 */
#include "orvik/codegen/pipeline/compile.hpp"

#include <algorithm>

#include "orvik/codegen/cost/ipu21_cost_model.hpp"
#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/low/lowering.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/codegen/place/memory_map.hpp"
#include "orvik/codegen/program/emit.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// Times one pass and wraps its error in the pass's variant.
template <typename Variant, typename Run>
auto timed(std::vector<PassTime>& times, std::string_view pass, Run&& run)
    -> std::expected<typename decltype(run())::value_type, PipelineError> {
  // The time is recorded before the result is checked, so a failing pass still appears in times.
  const auto start = Clock::now();
  auto result = run();
  times.push_back(PassTime{pass, Clock::now() - start});
  if (!result) return std::unexpected(PipelineError(Variant{std::move(result).error()}));
  return std::move(*result);
}

}  // namespace

// Routines get addresses in CALLABLE_ROUTINES order, slot bytes apart from base; base 0x1000 and
// slot 0x40 put the third routine at 0x1080.
SymbolTable nominal_routine_table(std::uint32_t base, std::uint32_t slot) {
  SymbolTable symbols;
  std::uint32_t address = base;
  for (std::string_view symbol : kernel::CALLABLE_ROUTINES) {
    symbols.emplace(std::string(symbol), address);
    address += slot;
  }
  return symbols;
}

CompileOptions nominal_layout() {
  // The routine block ends at the data base, and clearing the low two bits rounds its start down
  // to a multiple of 4; a data base of 0x1000 with 0x3e bytes of routines gives 0xfc2, rounded to
  // 0xfc0.
  const auto routines =
      static_cast<std::uint32_t>(NOMINAL_ROUTINE_SLOT * kernel::CALLABLE_ROUTINES.size());
  // Routines start word aligned.
  const std::uint32_t first_routine = (place::IPU21_DATA_BASE - routines) & ~std::uint32_t{3};
  CompileOptions options;
  options.symbols = nominal_routine_table(first_routine, NOMINAL_ROUTINE_SLOT);
  options.exchange_code_base = TILE_MEMORY_BASE;
  // Tile code must end before the first routine, so that address is the code limit.
  options.code_limit = first_routine;
  return options;
}

// Rejects code [code_start, code_end) ending past the smaller of code_limit and the data base, or
// sharing a byte with a non-empty exchange window; code_end is 64-bit so start plus size cannot
// wrap.
std::expected<void, PipelineError> check_code_space(std::uint16_t tile, std::uint32_t code_start,
                                                    std::uint64_t code_end,
                                                    std::uint32_t window_start,
                                                    std::uint32_t window_end,
                                                    std::uint32_t code_limit) {
  const std::uint32_t limit = std::min(code_limit, place::IPU21_DATA_BASE);
  if (code_end > limit) {
    return std::unexpected(PipelineError::CodeBeyondLimit{tile, code_start, code_end, limit});
  }
  // Half-open ranges overlap when each starts before the other ends, and an empty window never
  // conflicts; code 0x100–0x180 and window 0x170–0x200 overlap since 0x100 < 0x200 and 0x170 <
  // 0x180.
  if (window_start < window_end && code_start < window_end && window_start < code_end) {
    return std::unexpected(PipelineError::CodeOverlapsExchangeWindow{tile, code_start, code_end,
                                                                     window_start, window_end});
  }
  return {};
}

// compile calls this only after setting exchange_code_base and execution_tile_count, which the
// lowering reads.
std::expected<tile::TileProgramLowering, tile::TileLoweringError> tile_lowering(
    const CompiledProgram& compiled) {
  return tile::TileProgramLowering::create(compiled.program, compiled.placement, compiled.phases,
                                           compiled.build_plan, compiled.exchange_code_base,
                                           compiled.execution_tile_count);
}

std::expected<CompiledProgram, PipelineError> compile(const graph::ComputeGraph& graph,
                                                      const mid::PipelineConfig& config,
                                                      const CompileOptions& options) {
  CompiledProgram out;
  auto& times = out.times;
  const cost::Ipu21CostModel costs;
  ORVIK_TRY(planned, timed<PipelineError::Plan>(times, "plan",
                                                [&] { return mid::lower(graph, config, costs); }));
  out.planned = std::move(planned);
  ORVIK_TRY(program, timed<PipelineError::LowerToTiles>(times, "lower_to_tiles", [&] {
              return low::lower_to_tiles(out.planned, config);
            }));
  out.program = std::move(program);
  // A body that runs again reads its inputs again.
  const place::PlacementOptions placement_options{options.codegen.invocations > 1};
  ORVIK_TRY(placement, timed<PipelineError::Place>(times, "place", [&] {
              return place::place(out.program, placement_options);
            }));
  out.placement = std::move(placement);
  ORVIK_TRY(build_plan, timed<PipelineError::KernelBuildPlan>(times, "kernel_build_plan", [&] {
              return kernel::KernelBuildPlan::from_program(out.program);
            }));
  out.build_plan = std::move(build_plan);
  ORVIK_TRY(phases, timed<PipelineError::LowerExchanges>(times, "lower_exchanges", [&] {
              return exchange::lower_exchanges(out.program, out.placement,
                                               ::orvik::exchange::Topology::c600());
            }));
  out.phases = std::move(phases);

  out.exchange_code_base = options.exchange_code_base;
  // Without an explicit count, every tile of the lowered program gets a program.
  out.execution_tile_count = options.execution_tile_count.value_or(out.program.tile_count);
  auto lowering = tile_lowering(out);
  if (!lowering) {
    return std::unexpected(PipelineError::LowerTile{std::nullopt, std::move(lowering).error()});
  }
  out.exchange_code_start = lowering->exchange_code_start();
  out.exchange_code_end = lowering->exchange_code_end();
  CodegenOptions codegen = options.codegen;
  // Code placed after the exchange window starts at its end on every tile, so it cannot meet the
  // overlap check below.
  if (options.code_after_exchange_window) codegen.code_address = out.exchange_code_end;
  out.code_address = codegen.code_address;

  // Each tile is emitted as soon as it is lowered, so only one tile's steps
  // are alive at a time.
  Clock::duration lowering_time{0};
  Clock::duration emit_time{0};
  out.programs.reserve(out.execution_tile_count);
  for (std::uint16_t t = 0; t < out.execution_tile_count; ++t) {
    const auto lower_start = Clock::now();
    auto tile_program = lowering->lower_tile(t);
    const auto emit_start = Clock::now();
    lowering_time += emit_start - lower_start;
    // This tile's lowering time is added before the failure check, but an early return drops the
    // summed times.
    if (!tile_program) {
      return std::unexpected(PipelineError::LowerTile{t, std::move(tile_program).error()});
    }
    auto generated = emit(*tile_program, options.symbols, options.host, codegen);
    emit_time += Clock::now() - emit_start;
    if (!generated) return std::unexpected(PipelineError::Emit{t, std::move(generated).error()});
    // Every tile starts at the same address and is checked with its own byte size, summed in 64
    // bits.
    ORVIK_CHECK(check_code_space(
        t, codegen.code_address, std::uint64_t{codegen.code_address} + generated->bytes.size(),
        out.exchange_code_start, out.exchange_code_end, options.code_limit));
    out.programs.push_back(std::move(*generated));
  }
  // Per-tile lowering and emit times are summed over all tiles and reported as two entries after
  // the five timed passes.
  times.push_back(PassTime{"lower_tiles", lowering_time});
  times.push_back(PassTime{"emit", emit_time});
  return out;
}

}  // namespace orvik::codegen::pipeline
