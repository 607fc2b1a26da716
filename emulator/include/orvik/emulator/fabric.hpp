#pragma once
// One exchange phase on the fabric, cycle by cycle. Every tile has called
// its row of the phase; the rows are read from tile memory, decoded into
// timed events with the exchange library's decoder, and run on the fabric's
// timing model:
//
// - Cycle 0 is every row's entry word; each word starts when the advances of
//   the words before it have elapsed. Active rows of a phase must end at one
//   cycle; the inactive row takes no part.
// - A send at cycle c puts its word k on the sender's outgoing line at c + k
//   (a continued send goes on from the word after the last one sent). The
//   word reaches the multiplexer of tile R at c + k + time_to_mux(sender, R)
//   when the send's direction bits include the direction from the sender to
//   R.
// - A multiplexer delay selects its sender from its last cycle on, until the
//   next selection of the row takes effect; the release selector selects
//   nobody. A tile takes every word of its selected sender that reaches its
//   multiplexer while selected; the first must arrive when the selection
//   takes effect and the others follow it without a gap.
// - A taken word is stored 52 + receiver phase cycles after it reaches the
//   multiplexer (the receiver phase is twice the receiver's row of tiles),
//   at the receive address, which then advances one word. A receive delay
//   sets the receive address from its last cycle on; a word stored at that
//   cycle already goes there.
//
// The store latency is the reading under which the point-to-point and
// multicast plans are right: their receive delays end exactly when the first
// word of a transfer is stored (one cycle before it for 52 words), and the
// next transfer's receive delay ends after the last word of the previous one
// is stored. Words are read from the sender's memory before any word of the
// phase is stored: a phase never stores into memory it sends from.

#include <cstdint>
#include <expected>
#include <span>

#include "orvik/emulator/error.hpp"
#include "orvik/emulator/tile_memory.hpp"
#include "orvik/exchange/topology.hpp"

namespace orvik::emulator {

// Cycles from a word reaching a multiplexer to its store, without the
// receiver phase.
inline constexpr std::uint32_t RECEIVE_STORE_LATENCY = 52;

struct PhaseStats {
  // The cycles of the active rows (0 when every row is inactive).
  std::uint32_t cycles = 0;
  std::uint64_t words_moved = 0;
};

// Runs phase number `phase` (for errors): memories[t] is logical tile t's
// memory, with its row of the phase at `row_address`.
[[nodiscard]] std::expected<PhaseStats, EmulatorError> run_exchange_phase(
    std::span<TileMemory* const> memories, std::uint32_t row_address, std::uint32_t phase,
    const exchange::Topology& topology);

// The words of the row at `address`: up to and including the return word,
// and for the inactive row the whole nine-word row.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, EmulatorError> read_row(
    const TileMemory& memory, std::uint16_t tile, std::uint32_t address);

}  // namespace orvik::emulator
