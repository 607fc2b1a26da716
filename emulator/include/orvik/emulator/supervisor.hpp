#pragma once
// One tile's supervisor: decodes and executes the words of its code until it
// calls an exchange row or jumps to the completion routine. Calls into the
// routine library run the routine at once and return through its return
// register; a call into the exchange-code window stops the tile there, to
// run the phase with every other tile.
//
// Readings of the machine, where the code alone does not say: register 15
// starts at 0 and the emitted code never writes it (it is the delta of every
// stack access); loads and stores address base + delta + 4 x offset and
// must be word aligned; the row-entry word in the code is a marker with no
// effect on the supervisor.

#include <array>
#include <cstdint>
#include <expected>
#include <map>

#include "orvik/emulator/error.hpp"
#include "orvik/emulator/routines.hpp"
#include "orvik/emulator/tile_memory.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::emulator {

struct TileState {
  std::uint16_t tile = 0;
  TileMemory memory;
  Registers registers{};
  std::uint32_t pc = 0;
  // The tile's code: [code_start, code_end).
  std::uint32_t code_start = 0;
  std::uint32_t code_end = 0;
  // Values written to special registers, by number.
  std::map<std::uint8_t, std::uint32_t> specials;
  // Instructions executed so far.
  std::uint64_t executed = 0;
  std::uint64_t routine_calls = 0;
  bool completed = false;
};

struct TileStop {
  // The tile called the exchange row at `row_address`; it resumes at the
  // address in the return register when the phase is over.
  struct Exchange {
    std::uint32_t row_address;
    ORVIK_FIELDS(Exchange, row_address)
  };
  struct Completed {
    ORVIK_FIELDS(Completed)
  };
  ORVIK_TAGGED(TileStop, Exchange, Completed)
};

struct SupervisorContext {
  const RoutineTable* routines = nullptr;
  // The exchange-code window: calls into it are exchange-row calls.
  std::uint32_t window_start = 0;
  std::uint32_t window_end = 0;
  // Instructions a tile may execute between two stops.
  std::uint64_t step_limit = 0;
};

// Runs `tile` from its pc until it stops.
[[nodiscard]] std::expected<TileStop, EmulatorError> run_until_stop(
    TileState& tile, const SupervisorContext& context);

}  // namespace orvik::emulator
