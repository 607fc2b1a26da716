#pragma once
// A static check of one exchange phase (row_check.cpp, with the decoding of
// rows into events in row_check_decode.cpp): every tile's row is decoded into
// timed events, and the sends and receives of all rows are matched by the
// fabric timing. It trusts nothing the rows were built from, so it is the
// independent witness that a phase moves the words it was planned to.
//
// Timing model. Cycle 0 is every row's entry word; each word starts when
// the advances of the words before it have elapsed. A send issued at cycle
// c puts its word k on the sender's fabric at c + k, which reaches the
// multiplexer of tile R at c + k + time_to_mux(sender, R) when the send's
// direction covers R (direction 3 covers every tile). A multiplexer delay
// selects its sender from its last cycle on, until the next selection takes
// over or the row ends; the release selector 1600 selects nobody. A
// receiver takes every word of the selected sender that reaches its
// multiplexer while selected.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "orvik/exchange/topology.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::exchange {

// One timed event of a row; `cycle` is the cycle at which its word starts.
struct RowEvent {
  // Sends `words` words from word address `word_address`, one per cycle.
  struct Send {
    std::uint32_t cycle;
    std::uint32_t words;
    std::uint32_t direction;
    std::uint32_t word_address;
    ORVIK_FIELDS(Send, cycle, words, direction, word_address)
  };
  // Continues the preceding send with `words` more words.
  struct ContinuedSend {
    std::uint32_t cycle;
    std::uint32_t words;
    std::uint32_t direction;
    ORVIK_FIELDS(ContinuedSend, cycle, words, direction)
  };
  // Points the multiplexer at `selector` (a physical tile id, or the
  // release selector) for the words arriving from cycle `effective` on.
  struct Select {
    std::uint32_t cycle;
    std::uint32_t effective;
    std::uint32_t selector;
    ORVIK_FIELDS(Select, cycle, effective, selector)
  };
  // Sets the word address at which received words are stored.
  struct Receive {
    std::uint32_t cycle;
    std::uint32_t cycles;
    std::uint32_t word_address;
    ORVIK_FIELDS(Receive, cycle, cycles, word_address)
  };
  // Waits `cycles` cycles.
  struct Delay {
    std::uint32_t cycle;
    std::uint32_t cycles;
    ORVIK_FIELDS(Delay, cycle, cycles)
  };
  ORVIK_TAGGED(RowEvent, Send, ContinuedSend, Select, Receive, Delay)
};

// Consecutive words a receiver takes from one sender: they reach its
// multiplexer at cycles `arrival` to `arrival` + `words` - 1 and left the
// sender from cycle `sent` on.
struct ReceivedWords {
  std::uint16_t sender;
  std::uint32_t sent;
  std::uint32_t arrival;
  std::uint32_t words;
  ORVIK_FIELDS(ReceivedWords, sender, sent, arrival, words)
};

// The decoded row of one logical tile.
struct TileEvents {
  std::uint16_t tile = 0;
  std::uint16_t physical = 0;
  // False for the inactive row, which has no events.
  bool active = false;
  // The total advance of the row.
  std::uint32_t cycles = 0;
  std::vector<RowEvent> events;
  // Filled by check_phase_rows: what the tile takes, in arrival order.
  std::vector<ReceivedWords> received;
  ORVIK_FIELDS(TileEvents, tile, physical, active, cycles, events, received)
};

enum class RowRule : std::uint8_t {
  // The row has more tiles than the topology.
  UnknownTile,
  // The first word is neither the row entry nor the inactive word.
  RowEntry,
  // A row starting with the inactive word is not exactly the inactive row.
  InactiveRow,
  // A word between entry and return is neither a delay nor a send.
  UnknownWord,
  // The row has no return word.
  RowReturn,
  // An active row does not run exactly the phase's event cycles.
  RowLength,
  // A multiplexer selects neither a tile of the phase nor the release.
  UnknownSelector,
  // No word of the selected sender arrives when its selection takes effect.
  MissingWord,
  // A word of the selected sender arrives after a gap in what the receiver
  // takes from it.
  StrayWord,
  // A sent word reaches no multiplexer that selects its sender.
  UntakenWord,
};
std::ostream& operator<<(std::ostream& os, RowRule rule);

struct RowCheckError {
  std::uint16_t tile;
  std::uint32_t cycle;
  RowRule rule;
  ORVIK_FIELDS(RowCheckError, tile, cycle, rule)
};

// Decodes the row of every logical tile (index = tile) into its timed
// events, checking only the shape of each row.
[[nodiscard]] std::expected<std::vector<TileEvents>, RowCheckError> decode_phase_rows(
    std::span<const std::vector<std::uint32_t>> rows, const Topology& topology);

// Decodes and checks one phase whose active rows all run `event_cycles`
// cycles: every word taken was sent by the selected tile and arrives at
// that cycle, and every word sent is taken. Returns the decoded events with
// what every tile received.
[[nodiscard]] std::expected<std::vector<TileEvents>, RowCheckError> check_phase_rows(
    std::span<const std::vector<std::uint32_t>> rows, const Topology& topology,
    std::uint32_t event_cycles);

}  // namespace orvik::exchange
