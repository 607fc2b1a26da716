#pragma once
// One call from a graph to every tile's machine code: plans the graph,
// lowers it to tiles, places the shards, derives the kernel build plan,
// lowers the exchanges, lowers every tile's program and emits it. Returns
// every pass's result, or the first error, naming its pass and carrying the
// pass's error unchanged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "orvik/codegen/exchange/lowering.hpp"
#include "orvik/codegen/graph/compute_graph.hpp"
#include "orvik/codegen/kernel/build_plan.hpp"
#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/codegen/mid/pipeline_config.hpp"
#include "orvik/codegen/place/error.hpp"
#include "orvik/codegen/place/memory_map.hpp"
#include "orvik/codegen/place/placement.hpp"
#include "orvik/codegen/program/error.hpp"
#include "orvik/codegen/program/generated.hpp"
#include "orvik/codegen/program/host.hpp"
#include "orvik/codegen/tile/error.hpp"
#include "orvik/codegen/tile/lowering.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::pipeline {

// Where tile memory starts: the code region runs from here to the data.
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000;

struct CompileOptions {
  // Routine addresses by symbol: every routine the build plan retains, the
  // copy routines and the runtime routines the emitted code calls.
  SymbolTable symbols;
  // Where the exchange-code window may start.
  std::uint32_t exchange_code_base = TILE_MEMORY_BASE;
  // Tiles that run programs; the planned tile count when not given.
  std::optional<std::uint16_t> execution_tile_count;
  HostProgram host;
  // `codegen.code_address` is used when `code_after_exchange_window` is
  // false; otherwise every tile's code starts at the end of the window.
  CodegenOptions codegen;
  bool code_after_exchange_window = true;
  // Every tile's code must end at or below this address (and always at or
  // below the data): a caller that loads routines above the code says where
  // they start.
  std::uint32_t code_limit = place::IPU21_DATA_BASE;
};

// How long one pass took; for reports only, never part of the output.
struct PassTime {
  std::string_view pass;
  std::chrono::nanoseconds elapsed{0};
};

struct CompiledProgram {
  mid::MidGraph planned;
  low::LowProgram program;
  place::Placement placement;
  kernel::KernelBuildPlan build_plan;
  std::vector<exchange::PhysicalExchangePhase> phases;
  // As requested, and the tiles that got a program.
  std::uint32_t exchange_code_base = 0;
  std::uint16_t execution_tile_count = 0;
  // The exchange-code window: every phase's rows, at the same address on
  // every tile.
  std::uint32_t exchange_code_start = 0;
  std::uint32_t exchange_code_end = 0;
  // Where every tile's code is loaded.
  std::uint32_t code_address = 0;
  // One per execution tile, index = tile.
  std::vector<GeneratedProgram> programs;
  // In pass order: plan, lower_to_tiles, place, kernel_build_plan,
  // lower_exchanges, lower_tiles, emit.
  std::vector<PassTime> times;
};

struct PipelineError {
  struct Plan {
    mid::LoweringError error;
    ORVIK_FIELDS(Plan, error)
  };
  struct LowerToTiles {
    low::LowLoweringError error;
    ORVIK_FIELDS(LowerToTiles, error)
  };
  struct Place {
    place::PlacementError error;
    ORVIK_FIELDS(Place, error)
  };
  struct KernelBuildPlan {
    kernel::KernelAbiError error;
    ORVIK_FIELDS(KernelBuildPlan, error)
  };
  struct LowerExchanges {
    exchange::ExchangeLoweringError error;
    ORVIK_FIELDS(LowerExchanges, error)
  };
  // Building the tile lowering (no tile) or lowering one tile failed.
  struct LowerTile {
    std::optional<std::uint16_t> tile;
    tile::TileLoweringError error;
    ORVIK_FIELDS(LowerTile, tile, error)
  };
  struct Emit {
    std::uint16_t tile;
    CodegenError error;
    ORVIK_FIELDS(Emit, tile, error)
  };
  // A tile's code [code_start, code_end) would run past `limit`: the data,
  // or the caller's code limit below it.
  struct CodeBeyondLimit {
    std::uint16_t tile;
    std::uint32_t code_start;
    std::uint64_t code_end;
    std::uint32_t limit;
    ORVIK_FIELDS(CodeBeyondLimit, tile, code_start, code_end, limit)
  };
  // A tile's code [code_start, code_end) would overlap the exchange rows.
  struct CodeOverlapsExchangeWindow {
    std::uint16_t tile;
    std::uint32_t code_start;
    std::uint64_t code_end;
    std::uint32_t window_start;
    std::uint32_t window_end;
    ORVIK_FIELDS(CodeOverlapsExchangeWindow, tile, code_start, code_end, window_start, window_end)
  };
  ORVIK_TAGGED(PipelineError, Plan, LowerToTiles, Place, KernelBuildPlan, LowerExchanges, LowerTile,
               Emit, CodeBeyondLimit, CodeOverlapsExchangeWindow)
};

// A stand-in routine table for callers that link no routine library (tools,
// listings, benchmarks): every routine of kernel::CALLABLE_ROUTINES, in that
// order, `slot` bytes apart from `base`. The addresses are nominal: a
// loader needs the library's real ones.
[[nodiscard]] SymbolTable nominal_routine_table(std::uint32_t base, std::uint32_t slot);

// Bytes set aside for each routine by nominal_layout().
inline constexpr std::uint32_t NOMINAL_ROUTINE_SLOT = 256;

// Options for a caller without a routine library: the exchange-code window
// from the start of tile memory, every callable routine at nominal
// addresses just below the data, NOMINAL_ROUTINE_SLOT bytes each, and every
// tile's code between the two (code_limit = the first routine).
[[nodiscard]] CompileOptions nominal_layout();

// Runs every pass on `graph` with the cycle model of the IPU21.
[[nodiscard]] std::expected<CompiledProgram, PipelineError> compile(
    const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
    const CompileOptions& options);

// The tile lowering of a compiled program, to look at one tile's steps
// again; it borrows `compiled`.
[[nodiscard]] std::expected<tile::TileProgramLowering, tile::TileLoweringError> tile_lowering(
    const CompiledProgram& compiled);

// Checks that code loaded at [code_start, code_end) of `tile` ends at or
// below `code_limit` and the data, and stays clear of the exchange-code
// window [window_start, window_end).
[[nodiscard]] std::expected<void, PipelineError> check_code_space(
    std::uint16_t tile, std::uint32_t code_start, std::uint64_t code_end,
    std::uint32_t window_start, std::uint32_t window_end,
    std::uint32_t code_limit = place::IPU21_DATA_BASE);

}  // namespace orvik::codegen::pipeline
