#pragma once
// Everything that can stop an emulation: a load that does not fit, a word
// the supervisor does not know, a call to no routine, a routine given bad
// operands, and every way an exchange phase can go wrong on the fabric.
// Each names the tile, and where it applies the phase and the cycle.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/support/expected.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::emulator {

// How an exchange phase fails on the fabric.
enum class FabricRule : std::uint8_t {
  // Active rows of one phase end at different cycles.
  RowLength,
  // A multiplexer selects neither a tile of the phase nor the release.
  UnknownSelector,
  // A selection takes effect and no word of its sender reaches the
  // multiplexer at that cycle, or a receive address is set and no word is
  // stored at it.
  NothingArrives,
  // A word of the selected sender arrives after a gap in what the tile takes
  // from it.
  StrayWord,
  // A sent word reaches no multiplexer that selects its sender: the tile
  // meant to take it selects no sender or the wrong one at that cycle.
  UntakenWord,
  // Two words on one tile's outgoing line at one cycle.
  LineConflict,
  // A word is stored before any receive address is set.
  NoReceiveAddress,
  // A word would be stored after the phase has ended.
  LateWord,
};
std::ostream& operator<<(std::ostream& os, FabricRule rule);

struct EmulatorError {
  // An access of `bytes` bytes at `address` leaves the tile's memory.
  struct MemoryFault {
    std::uint16_t tile;
    std::uint32_t address;
    std::uint32_t bytes;
    ORVIK_FIELDS(MemoryFault, tile, address, bytes)
  };
  // The supervisor fetched from outside the tile's code.
  struct OutsideCode {
    std::uint16_t tile;
    std::uint32_t address;
    ORVIK_FIELDS(OutsideCode, tile, address)
  };
  // A word of the tile's code that the supervisor does not execute.
  struct UnknownInstruction {
    std::uint16_t tile;
    std::uint32_t address;
    std::uint32_t word;
    ORVIK_FIELDS(UnknownInstruction, tile, address, word)
  };
  // A call to an address that is neither a routine nor an exchange row.
  struct UnknownCallTarget {
    std::uint16_t tile;
    std::uint32_t address;
    std::uint32_t target;
    ORVIK_FIELDS(UnknownCallTarget, tile, address, target)
  };
  // A routine called with another return register than it returns through.
  struct WrongReturnRegister {
    std::uint16_t tile;
    std::uint32_t address;
    std::string symbol;
    std::uint8_t expected;
    std::uint8_t actual;
    ORVIK_FIELDS(WrongReturnRegister, tile, address, symbol, expected, actual)
  };
  // A routine refused its operands.
  struct RoutineFault {
    std::uint16_t tile;
    std::string symbol;
    std::string reason;
    ORVIK_FIELDS(RoutineFault, tile, symbol, reason)
  };
  // The tile ran this many instructions without reaching an exchange or
  // completing.
  struct StepLimit {
    std::uint16_t tile;
    std::uint64_t steps;
    ORVIK_FIELDS(StepLimit, tile, steps)
  };
  // While other tiles wait in exchange phase `phase` (counted from 0), the
  // tile completed or called the row at another address.
  struct PhaseMismatch {
    std::uint16_t tile;
    std::uint32_t phase;
    ORVIK_FIELDS(PhaseMismatch, tile, phase)
  };
  // The tile calls an active exchange row without the exchange setup.
  struct MissingExchangeSetup {
    std::uint16_t tile;
    std::uint32_t phase;
    ORVIK_FIELDS(MissingExchangeSetup, tile, phase)
  };
  // The tile's row of the phase is not an executable exchange row.
  struct RowShape {
    std::uint16_t tile;
    std::uint32_t phase;
    std::uint32_t cycle;
    exchange::RowRule rule;
    ORVIK_FIELDS(RowShape, tile, phase, cycle, rule)
  };
  struct Fabric {
    std::uint16_t tile;
    std::uint32_t phase;
    std::uint32_t cycle;
    FabricRule rule;
    ORVIK_FIELDS(Fabric, tile, phase, cycle, rule)
  };
  // The program has more tiles than the card, or a tile without code.
  struct InvalidProgram {
    std::string reason;
    ORVIK_FIELDS(InvalidProgram, reason)
  };
  struct MissingInput {
    std::string name;
    ORVIK_FIELDS(MissingInput, name)
  };
  struct InputShape {
    std::string name;
    std::vector<std::uint32_t> expected;
    std::vector<std::uint32_t> actual;
    ORVIK_FIELDS(InputShape, name, expected, actual)
  };
  // A shard of an input or output has no address or no byte layout.
  struct UnplacedShard {
    std::uint32_t shard;
    ORVIK_FIELDS(UnplacedShard, shard)
  };
  struct Storage {
    std::uint32_t shard;
    codegen::storage::StorageError error;
    ORVIK_FIELDS(Storage, shard, error)
  };
  // Two shards of output `output` hold different values for one element.
  struct ReplicasDisagree {
    std::uint32_t output;
    std::uint32_t shard;
    std::uint64_t element;
    ORVIK_FIELDS(ReplicasDisagree, output, shard, element)
  };
  ORVIK_TAGGED(EmulatorError, MemoryFault, OutsideCode, UnknownInstruction, UnknownCallTarget,
               WrongReturnRegister, RoutineFault, StepLimit, PhaseMismatch, MissingExchangeSetup,
               RowShape, Fabric, InvalidProgram, MissingInput, InputShape, UnplacedShard, Storage,
               ReplicasDisagree)
};

}  // namespace orvik::emulator
