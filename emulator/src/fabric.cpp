/*
 * Emulates one exchange phase across all tiles. run_exchange_phase reads every tile's row at one
 * address, decodes the rows into per-tile events and hands them to a Phase. The Phase checks that
 * active rows agree in length and collects each tile's sends into timed segments on its line. It
 * matches each receiver's selections to the words arriving from the selected sender, gives those
 * words store cycles and addresses from the receiver's receive events, and checks that some
 * receiver took every sent word. Only after all checks pass are the words copied: every source is
 * read first, then the words are stored in store-cycle order.
 */
#include "orvik/emulator/fabric.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/plan.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/exchange/timing.hpp"

namespace orvik::emulator {
namespace {

using exchange::RowEvent;
using exchange::TileEvents;

// The longest row the fabric reads: far beyond any phase slot.
constexpr std::uint32_t ROW_WORD_LIMIT = 1u << 16;
// The length the inactive row is read out to, padding included.
constexpr std::uint32_t INACTIVE_ROW_WORDS = 9;

// Words one tile puts on its line: `words` cycles from `cycle`, read from
// consecutive words from `address`.
struct Segment {
  std::uint32_t cycle;
  std::uint32_t words;
  // A bit mask matched against a selector's reach; a receiver only sees the segment when the two
  // share a bit.
  std::uint32_t direction;
  // Byte address of the segment's first word in the sender's memory.
  std::uint32_t address;
  // The words some tile took, as half-open ranges of word indices.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
};

// Consecutive words on their way from one sender to one receiver: read
// from `source` on, reaching the receiver's multiplexer from `arrival` on
// (then its store cycle from `stored` on), stored from `destination` on.
struct Run {
  std::uint16_t sender;
  std::uint32_t source;
  std::uint16_t receiver;
  // In taken_, the cycle the first word reaches the multiplexer; in stored_, the cycle it is
  // stored.
  std::int64_t stored;
  std::uint32_t words;
  std::uint32_t destination;
};

// Cycles in the int64 arithmetic can be negative or exceed 32 bits, so they are clamped; for
// example, -3 is reported as 0.
[[nodiscard]] std::unexpected<EmulatorError> fabric_fault(std::uint16_t tile, std::uint32_t phase,
                                                          std::int64_t cycle, FabricRule rule) {
  const auto clamped = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(cycle, 0, std::numeric_limits<std::uint32_t>::max()));
  return std::unexpected<EmulatorError>(EmulatorError::Fabric{tile, phase, clamped, rule});
}

// The fabric works word by word and cycle by cycle; a run of words that
// travel together is handled at once, split wherever a word's fate may
// differ from its neighbour's (a selection or a receive address changing).
class Phase {
 public:
  Phase(std::span<TileMemory* const> memories, std::vector<TileEvents> tiles, std::uint32_t phase)
      : memories_(memories), tiles_(std::move(tiles)), phase_(phase) {}

  // The order is required. receive needs the segments and the tile map from collect_sends, and
  // check_taken needs the ranges every receiver marked. Memory is touched only once all of them
  // succeed.
  [[nodiscard]] std::expected<PhaseStats, EmulatorError> run() {
    ORVIK_CHECK(check_lengths());
    ORVIK_CHECK(collect_sends());
    for (const auto& receiver : tiles_) ORVIK_CHECK(receive(receiver));
    ORVIK_CHECK(check_taken());
    // Every word is read before any is stored; stores go in cycle order.
    std::vector<std::uint8_t> words(moved_ * 4);
    std::size_t at = 0;
    for (const auto& run : stored_) {
      const auto from = memories_[run.sender]->bytes(run.source, run.words * 4);
      std::copy(from.begin(), from.end(), words.begin() + static_cast<std::ptrdiff_t>(at));
      at += from.size();
    }
    std::vector<std::size_t> order(stored_.size());
    std::vector<std::size_t> offsets(stored_.size());
    at = 0;
    for (std::size_t i = 0; i < stored_.size(); ++i) {
      order[i] = i;
      offsets[i] = at;
      at += stored_[i].words * 4;
    }
    // stable_sort keeps runs with equal store cycles in the order they were appended, receiver by
    // receiver. Where two runs write one address, the later run in this order wins.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return stored_[a].stored < stored_[b].stored;
    });
    for (const std::size_t i : order) {
      const auto& run = stored_[i];
      const auto to = memories_[run.receiver]->bytes(run.destination, run.words * 4);
      std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(offsets[i]), to.size(), to.begin());
    }
    return PhaseStats{cycles_, moved_};
  }

 private:
  // Inactive tiles are skipped. The first active tile's length sets the phase length, and any
  // other length faults, reported at the larger of the two. With no active tile the phase has 0
  // cycles.
  [[nodiscard]] std::expected<void, EmulatorError> check_lengths() {
    std::optional<std::uint32_t> cycles;
    for (const auto& tile : tiles_) {
      if (!tile.active) continue;
      if (!cycles) cycles = tile.cycles;
      if (tile.cycles != *cycles) {
        return fabric_fault(tile.tile, phase_, std::max(tile.cycles, *cycles),
                            FabricRule::RowLength);
      }
    }
    cycles_ = cycles.value_or(0);
    return {};
  }

  // Every tile's line, segment by segment, and where its words come from.
  [[nodiscard]] std::expected<void, EmulatorError> collect_sends() {
    segments_.resize(tiles_.size());
    for (std::size_t t = 0; t < tiles_.size(); ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      auto& line = segments_[t];
      // A ContinuedSend picks up at the byte after the previous segment. One that comes before any
      // Send starts at 0, below TILE_MEMORY_START, and is reported as a memory fault.
      std::uint32_t next_address = 0;
      for (const auto& event : tiles_[t].events) {
        Segment segment{};
        if (const auto* send = event.get_if<RowEvent::Send>()) {
          segment = {send->cycle, send->words, send->direction, send->word_address * 4u, {}};
        } else if (const auto* more = event.get_if<RowEvent::ContinuedSend>()) {
          segment = {more->cycle, more->words, more->direction, next_address, {}};
        } else {
          continue;
        }
        // Segments must follow in cycle order without overlap. A segment from cycle 10 of 4 words
        // holds the line through cycle 13, so a next segment at cycle 13 conflicts and one at
        // cycle 14 does not.
        if (!line.empty() && line.back().cycle + line.back().words > segment.cycle) {
          return fabric_fault(tile, phase_, segment.cycle, FabricRule::LineConflict);
        }
        if (!TileMemory::contains(segment.address, std::uint64_t{segment.words} * 4)) {
          return std::unexpected<EmulatorError>(
              EmulatorError::MemoryFault{tile, segment.address, segment.words * 4});
        }
        next_address = segment.address + segment.words * 4;
        line.push_back(std::move(segment));
      }
    }
    // Selectors name physical tiles. This maps each one back to its logical number, which indexes
    // memories_ and segments_; the gaps stay empty and read as unknown selectors.
    for (const auto& tile : tiles_) {
      if (tile.physical >= logical_of_.size()) logical_of_.resize(tile.physical + 1u);
      logical_of_[tile.physical] = tile.tile;
    }
    return {};
  }

  // What `receiver` takes while each of its selections holds, and where it
  // stores it.
  [[nodiscard]] std::expected<void, EmulatorError> receive(const TileEvents& receiver) {
    const auto& events = receiver.events;
    // taken_ holds one receiver's runs at a time: take fills it and store consumes it.
    taken_.clear();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto* select = events[i].get_if<RowEvent::Select>();
      if (select == nullptr || select->selector == exchange::RECEIVER_RELEASE_SELECTOR) continue;
      // A selection lasts until the next selection of any kind takes effect, a release included,
      // or else until the row ends.
      std::int64_t end = receiver.cycles;
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        if (const auto* next = events[j].get_if<RowEvent::Select>()) {
          end = next->effective;
          break;
        }
      }
      ORVIK_CHECK(take(receiver, *select, end));
    }
    return store(receiver);
  }

  [[nodiscard]] std::expected<void, EmulatorError> take(const TileEvents& receiver,
                                                        const RowEvent::Select& select,
                                                        std::int64_t end) {
    if (select.selector >= logical_of_.size() || !logical_of_[select.selector]) {
      return fabric_fault(receiver.tile, phase_, select.cycle, FabricRule::UnknownSelector);
    }
    const std::uint16_t sender = *logical_of_[select.selector];
    // The latency and reach depend only on the selected physical tile and the receiver's physical
    // tile.
    const std::int64_t latency = exchange::time_to_mux(select.selector, receiver.physical);
    const std::uint32_t reach = exchange::direction(select.selector, receiver.physical);
    // The words that reach the multiplexer while the selection holds: the
    // first when it takes effect, each later one a cycle after the one
    // before (a word after a gap would land where another was meant to).
    std::int64_t expected = select.effective;
    // For example, take a selection effective at 20 with latency 5. A segment sent at cycle 15
    // with 8 words arrives over cycles 20 to 27. If the selection ends at 25, words 0 to 4 are
    // taken as a run arriving at 20. If it ends at 30, the next segment taken would have to arrive
    // at 28.
    for (auto& segment : segments_[sender]) {
      if ((segment.direction & reach) == 0) continue;
      const std::int64_t arrival = std::int64_t{segment.cycle} + latency;
      const std::int64_t first = std::max<std::int64_t>(arrival, select.effective);
      const std::int64_t last = std::min<std::int64_t>(arrival + segment.words, end);
      if (first >= last) continue;
      // The first word taken must arrive exactly when the selection takes effect, else
      // NothingArrives; a gap after that is a StrayWord.
      if (first != expected) {
        return expected == select.effective
                   ? fabric_fault(receiver.tile, phase_, select.effective,
                                  FabricRule::NothingArrives)
                   : fabric_fault(receiver.tile, phase_, first, FabricRule::StrayWord);
      }
      const auto k = static_cast<std::uint32_t>(first - arrival);
      const auto words = static_cast<std::uint32_t>(last - first);
      // Marks these words as taken on the sender's segment; several receivers may mark the same
      // words.
      segment.taken.emplace_back(k, k + words);
      taken_.push_back(Run{sender, segment.address + 4 * k, receiver.tile, first, words, 0});
      expected = last;
    }
    // No segment of the sender reached this receiver within the selection's window.
    if (expected == select.effective) {
      return fabric_fault(receiver.tile, phase_, select.effective, FabricRule::NothingArrives);
    }
    return {};
  }

  // Gives the words the receiver took (in arrival order) their store cycles
  // and addresses.
  [[nodiscard]] std::expected<void, EmulatorError> store(const TileEvents& receiver) {
    // The store latency grows by 2 for each group of 64 physical tiles; for example, receiver 130
    // adds 4 cycles.
    const std::int64_t latency = RECEIVE_STORE_LATENCY + (receiver.physical / 64u) * 2u;
    std::vector<const RowEvent::Receive*> receives;
    for (const auto& event : receiver.events) {
      if (const auto* r = event.get_if<RowEvent::Receive>()) receives.push_back(r);
    }
    // The cycle a receive address takes over: the last cycle of its receive, cycle + cycles - 1.
    const auto set_at = [&](std::size_t i) {
      return std::int64_t{receives[i]->cycle} + receives[i]->cycles - 1;
    };
    std::size_t next = 0;
    std::optional<std::uint32_t> address;
    // used starts true, so the first address needs no words stored before it. Each later address
    // may only replace one that stored at least one word.
    bool used = true;
    const RowEvent::Receive* current = nullptr;
    for (auto run : taken_) {
      run.stored += latency;
      while (run.words > 0) {
        // Applies every receive address that has taken over by this word's store cycle; replacing
        // an address that stored nothing is NothingArrives.
        while (next < receives.size() && set_at(next) <= run.stored) {
          if (!used) {
            return fabric_fault(receiver.tile, phase_, current->cycle, FabricRule::NothingArrives);
          }
          current = receives[next++];
          address = current->word_address * 4u;
          used = false;
        }
        if (!address) {
          return fabric_fault(receiver.tile, phase_, run.stored, FabricRule::NoReceiveAddress);
        }
        // The words stored before the next receive address takes over.
        std::uint32_t words = run.words;
        // For example, a run stored from cycle 40 with 10 words, where the next address takes over
        // at 43: 3 words go to the current address and the other 7 go round the loop again.
        if (next < receives.size()) {
          words =
              static_cast<std::uint32_t>(std::min<std::int64_t>(words, set_at(next) - run.stored));
        }
        // Every word must be stored within the phase's cycles.
        if (run.stored + words > cycles_) {
          return fabric_fault(receiver.tile, phase_, std::max<std::int64_t>(run.stored, cycles_),
                              FabricRule::LateWord);
        }
        if (!TileMemory::contains(*address, std::uint64_t{words} * 4)) {
          return std::unexpected<EmulatorError>(
              EmulatorError::MemoryFault{receiver.tile, *address, words * 4});
        }
        stored_.push_back(Run{run.sender, run.source, run.receiver, run.stored, words, *address});
        moved_ += words;
        *address += words * 4;
        run.source += words * 4;
        run.stored += words;
        run.words -= words;
        used = true;
      }
    }
    // Every receive address must take over and store something. A receiver that has receives but
    // took no words faults at its first receive.
    if (next < receives.size() || !used) {
      const auto* idle = next < receives.size() ? receives[next] : current;
      return fabric_fault(receiver.tile, phase_, idle->cycle, FabricRule::NothingArrives);
    }
    return {};
  }

  // The taken ranges are sorted and swept from word 0. For example, 8 words taken as [0,3) and
  // [5,8) are covered only up to 3, so the fault names the send cycle of word 3.
  [[nodiscard]] std::expected<void, EmulatorError> check_taken() {
    for (std::size_t t = 0; t < segments_.size(); ++t) {
      for (auto& segment : segments_[t]) {
        std::sort(segment.taken.begin(), segment.taken.end());
        std::uint32_t covered = 0;
        for (const auto& [first, last] : segment.taken) {
          if (first > covered) break;
          covered = std::max(covered, last);
        }
        if (covered < segment.words) {
          return fabric_fault(static_cast<std::uint16_t>(t), phase_,
                              std::int64_t{segment.cycle} + covered, FabricRule::UntakenWord);
        }
      }
    }
    return {};
  }

  // Indexed by logical tile number, as are tiles_ and segments_.
  std::span<TileMemory* const> memories_;
  std::vector<TileEvents> tiles_;
  std::uint32_t phase_;
  std::uint32_t cycles_ = 0;
  std::vector<std::vector<Segment>> segments_;
  std::vector<std::optional<std::uint16_t>> logical_of_;
  // The current receiver's runs, in arrival order (`stored` holds the
  // arrival cycle).
  std::vector<Run> taken_;
  // Every run with its store cycle and destination.
  std::vector<Run> stored_;
  // Words stored in the phase, counted once for each receiver that stores them.
  std::uint64_t moved_ = 0;
};

}  // namespace

// Reads words up to and including the row's return word, and every word read must lie in tile
// memory. A row without a return word within ROW_WORD_LIMIT words comes back at that length.
std::expected<std::vector<std::uint32_t>, EmulatorError> read_row(const TileMemory& memory,
                                                                  std::uint16_t tile,
                                                                  std::uint32_t address) {
  std::vector<std::uint32_t> row;
  for (std::uint32_t i = 0; i < ROW_WORD_LIMIT; ++i) {
    const std::uint32_t at = address + 4 * i;
    if (!TileMemory::contains(at, 4))
      return std::unexpected<EmulatorError>(EmulatorError::MemoryFault{tile, at, 4});
    row.push_back(memory.word(at));
    if (row.back() != exchange::EXCHANGE_ROW_RETURN) continue;
    if (row.front() == exchange::SANS_INACTIVE_INSTRUCTION) {
      // The inactive row is recognised whole, padding included.
      for (std::uint32_t j = i + 1; j < INACTIVE_ROW_WORDS; ++j) {
        const std::uint32_t pad = address + 4 * j;
        // Padding that would run past tile memory is dropped, not faulted.
        if (!TileMemory::contains(pad, 4)) break;
        row.push_back(memory.word(pad));
      }
    }
    return row;
  }
  return row;
}

// Every tile runs the row at the same address, and tile t's memory is memories[t]. Decoding faults
// keep their tile, cycle and rule and gain the phase number.
std::expected<PhaseStats, EmulatorError> run_exchange_phase(std::span<TileMemory* const> memories,
                                                            std::uint32_t row_address,
                                                            std::uint32_t phase,
                                                            const exchange::Topology& topology) {
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(memories.size());
  for (std::size_t t = 0; t < memories.size(); ++t) {
    ORVIK_TRY(row, read_row(*memories[t], static_cast<std::uint16_t>(t), row_address));
    rows.push_back(std::move(row));
  }
  auto tiles = exchange::decode_phase_rows(rows, topology);
  if (!tiles) {
    const auto& e = tiles.error();
    return std::unexpected<EmulatorError>(EmulatorError::RowShape{e.tile, phase, e.cycle, e.rule});
  }
  return Phase(memories, std::move(*tiles), phase).run();
}

}  // namespace orvik::emulator
