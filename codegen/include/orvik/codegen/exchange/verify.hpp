#pragma once
// An independent check that the physical rows of an exchange phase deliver
// what its logical transfers ask for. The rows are decoded and matched by
// the fabric timing (orvik/exchange/row_check.hpp); on top of that, every
// word a tile takes is followed to the address it is stored at and the
// source address it was sent from, and the result is compared with the
// source views' bytes packed into each destination shard.
//
// Receive model. A multiplexer selection of a sender opens a receive; the
// first receive (PIC) delay after it, before the next selection of a
// sender, gives the word address at which the words taken under that
// selection are stored, one after another in arrival order.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>

#include "orvik/codegen/exchange/lowering.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::exchange {

enum class DeliveryRule : std::uint8_t {
  // A selection of a sender has no receive address, or a receive delay
  // belongs to no selection or to one that already has its address.
  ReceiveAddress,
  // Received words land outside every destination shard of the tile in the
  // phase.
  OutsideDestination,
  // Two received words land at one address.
  OverlappingReceive,
  // A destination receives other bytes than its source view's, or in
  // another order.
  WrongBytes,
  // A destination does not receive all of its source view's bytes.
  MissingBytes,
};
std::ostream& operator<<(std::ostream& os, DeliveryRule rule);

struct ExchangeCheckError {
  // The rows break a rule of their own: shape, timing or fabric matching.
  struct Rows {
    ::orvik::exchange::RowCheckError error;
    ORVIK_FIELDS(Rows, error)
  };
  // What the rows deliver differs from what the phase asks for.
  struct Delivery {
    std::uint16_t tile;
    std::uint32_t cycle;
    DeliveryRule rule;
    ORVIK_FIELDS(Delivery, tile, cycle, rule)
  };
  // The phase is not one of the program's, or has not one row per tile.
  struct PhaseShape {
    ExchangePhaseId phase;
    ORVIK_FIELDS(PhaseShape, phase)
  };
  // What the phase asks for cannot be derived from the program.
  struct Program {
    ExchangeLoweringError error;
    ORVIK_FIELDS(Program, error)
  };
  ORVIK_TAGGED(ExchangeCheckError, Rows, Delivery, PhaseShape, Program)
};

// Checks one physical phase against the logical phase of the same id.
[[nodiscard]] std::expected<void, ExchangeCheckError> verify_phase(
    const LowProgram& program, const Placement& placement, const PhysicalExchangePhase& phase,
    const Topology& topology);

// Checks every phase, and that there is one physical phase per logical one
// in order.
[[nodiscard]] std::expected<void, ExchangeCheckError> verify_exchanges(
    const LowProgram& program, const Placement& placement,
    std::span<const PhysicalExchangePhase> phases, const Topology& topology);

}  // namespace orvik::codegen::exchange
