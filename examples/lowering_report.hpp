#pragma once
// The main job's tile-lowering report: what each planned operation became on
// the tiles (kernel runs, local copies, exchange phases), the totals, and
// the time the pass took.

#include <chrono>
#include <cstddef>
#include <iostream>
#include <optional>
#include <span>
#include <utility>

#include "orvik/codegen/low.hpp"
#include "orvik/codegen/mid.hpp"

namespace orvik::examples {

// Lowers the planned program, prints the report and returns the program;
// nothing (after printing the error) if lowering fails.
inline std::optional<codegen::low::LowProgram> print_tile_lowering(
    const codegen::mid::MidGraph& planned, const codegen::mid::PipelineConfig& config) {
  using namespace orvik::codegen;
  const auto start = std::chrono::steady_clock::now();
  auto program = low::lower_to_tiles(planned, config);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!program) {
    std::cerr << "tile lowering failed: " << program.error() << '\n';
    return std::nullopt;
  }
  // Per operation: lower each one alone into a fresh state and count what
  // it adds (the real pass above lowered them all together).
  std::cout << "tile lowering for " << program->tile_count << " tiles:\n";
  auto state = low::LoweringState::create(planned, config.tile_count);
  for (std::size_t i = 0; state && i < planned.operations.size(); ++i) {
    const std::size_t runs = state->kernel_runs.size();
    const std::size_t copies = state->local_copies.size();
    const std::size_t phases = state->phases.size();
    if (!state->lower_region(std::span(planned.operations).subspan(i, 1), planned.outputs)) break;
    std::cout << "  [" << i << "] " << state->kernel_runs.size() - runs << " kernel runs, "
              << state->local_copies.size() - copies << " local copies, "
              << state->phases.size() - phases << " exchange phases\n";
  }
  std::cout << "total: " << program->shards.size() << " shards, " << program->kernel_runs.size()
            << " kernel runs, " << program->local_copies.size() << " local copies, "
            << program->exchange_phases.size() << " exchange phases in "
            << std::chrono::duration<double, std::milli>(elapsed).count() << " ms\n";
  return std::move(*program);
}

}  // namespace orvik::examples
