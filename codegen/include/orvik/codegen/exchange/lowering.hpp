#pragma once
// Exchange lowering: every logical exchange phase of a placed tile-level
// program becomes one executable exchange row per tile, all rows of a phase
// running the same number of cycles. Transfers are split into chunks of at
// most MAX_TRANSFER_WORDS words, and chunks sharing a tile are serialized.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/place/placement.hpp"
#include "orvik/exchange/error.hpp"
#include "orvik/exchange/topology.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::exchange {

using low::ExchangePhaseId;
using low::LowProgram;
using low::StorageError;
using ::orvik::exchange::ExchangeError;
using ::orvik::exchange::Topology;
using place::Placement;

struct PhysicalExchangePhase {
  ExchangePhaseId id;
  // One row per tile, index = tile.
  std::vector<std::vector<std::uint32_t>> rows;
  // Every active row runs exactly this many cycles.
  std::uint32_t event_cycles = 0;
  ORVIK_FIELDS(PhysicalExchangePhase, id, rows, event_cycles)
};

// Where one chunk lands: a receiving tile and the chunk's byte address in
// the receiving shard.
struct ChunkDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  ORVIK_FIELDS(ChunkDestination, tile, address)
};

// One chunk of a transfer, handed to plan building.
struct ScheduledTransfer {
  std::uint16_t source = 0;
  // In the order of the transfer's destinations.
  std::vector<ChunkDestination> destinations;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  // The cycle from which the chunk may start in its phase.
  std::uint32_t schedule_offset = 0;
  ORVIK_FIELDS(ScheduledTransfer, source, destinations, source_address, words, schedule_offset)
};

struct ExchangeLoweringError {
  // A plan cannot be built, patched or merged.
  struct Exchange {
    ExchangeError error;
    ORVIK_FIELDS(Exchange, error)
  };
  // The size of a shard or the byte spans of a view cannot be computed.
  struct Storage {
    StorageError error;
    ORVIK_FIELDS(Storage, error)
  };
  // A source or destination shard has no address.
  struct UnplacedShard {
    ORVIK_FIELDS(UnplacedShard)
  };
  // A destination shard is not an exchange staging shard.
  struct InvalidDestination {
    ORVIK_FIELDS(InvalidDestination)
  };
  // A byte span or chunk is empty, or not a multiple of 4 bytes in offset or
  // length.
  struct UnalignedPayload {
    ORVIK_FIELDS(UnalignedPayload)
  };
  // A transfer has no destinations, its destinations differ in size, or the
  // source view's bytes differ from the destination size.
  struct SizeMismatch {
    ORVIK_FIELDS(SizeMismatch)
  };
  // An address, offset or cycle left 32 bits.
  struct Overflow {
    ORVIK_FIELDS(Overflow)
  };
  ORVIK_TAGGED(ExchangeLoweringError, Exchange, Storage, UnplacedShard, InvalidDestination,
               UnalignedPayload, SizeMismatch, Overflow)

  ExchangeLoweringError(ExchangeError error) : variant(Exchange{std::move(error)}) {}
  ExchangeLoweringError(StorageError error) : variant(Storage{std::move(error)}) {}
};

// The row of a tile that takes no part in a phase: SANS_INACTIVE_INSTRUCTION,
// 0x41800001, EXCHANGE_ROW_RETURN and six zero words.
[[nodiscard]] std::vector<std::uint32_t> inactive_exchange_row();

// One physical phase per exchange phase of `program`, in the same order.
[[nodiscard]] std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError>
lower_exchanges(const LowProgram& program, const Placement& placement, const Topology& topology);

}  // namespace orvik::codegen::exchange
