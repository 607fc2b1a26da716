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
constexpr std::uint32_t INACTIVE_ROW_WORDS = 9;

// Words one tile puts on its line: `words` cycles from `cycle`, read from
// consecutive words from `address`.
struct Segment {
  std::uint32_t cycle;
  std::uint32_t words;
  std::uint32_t direction;
  std::uint32_t address;
  // Per word, whether some tile took it.
  std::vector<bool> taken;
};

// One word on its way: read at `sent` from the sender, stored at `stored`
// into the receiver.
struct Move {
  std::uint16_t sender;
  std::uint32_t source;
  std::uint16_t receiver;
  std::int64_t stored;
  std::uint32_t destination;
  std::uint32_t value;
};

[[nodiscard]] std::unexpected<EmulatorError> fabric_fault(std::uint16_t tile, std::uint32_t phase,
                                                          std::int64_t cycle, FabricRule rule) {
  const auto clamped = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(cycle, 0, std::numeric_limits<std::uint32_t>::max()));
  return std::unexpected<EmulatorError>(EmulatorError::Fabric{tile, phase, clamped, rule});
}

class Phase {
 public:
  Phase(std::span<TileMemory* const> memories, std::vector<TileEvents> tiles, std::uint32_t phase)
      : memories_(memories), tiles_(std::move(tiles)), phase_(phase) {}

  [[nodiscard]] std::expected<PhaseStats, EmulatorError> run() {
    ORVIK_CHECK(check_lengths());
    ORVIK_CHECK(collect_sends());
    for (const auto& receiver : tiles_) ORVIK_CHECK(receive(receiver));
    ORVIK_CHECK(check_taken());
    // Every word is read before any is stored.
    for (auto& move : moves_) move.value = memories_[move.sender]->word(move.source);
    std::stable_sort(moves_.begin(), moves_.end(),
                     [](const Move& a, const Move& b) { return a.stored < b.stored; });
    for (const auto& move : moves_)
      memories_[move.receiver]->set_word(move.destination, move.value);
    return PhaseStats{cycles_, moves_.size()};
  }

 private:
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
        if (!line.empty() && line.back().cycle + line.back().words > segment.cycle) {
          return fabric_fault(tile, phase_, segment.cycle, FabricRule::LineConflict);
        }
        if (!TileMemory::contains(segment.address, std::uint64_t{segment.words} * 4)) {
          return std::unexpected(
              EmulatorError::MemoryFault{tile, segment.address, segment.words * 4});
        }
        segment.taken.assign(segment.words, false);
        next_address = segment.address + segment.words * 4;
        line.push_back(std::move(segment));
      }
    }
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
    const std::size_t first_move = moves_.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto* select = events[i].get_if<RowEvent::Select>();
      if (select == nullptr || select->selector == exchange::RECEIVER_RELEASE_SELECTOR) continue;
      std::int64_t end = receiver.cycles;
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        if (const auto* next = events[j].get_if<RowEvent::Select>()) {
          end = next->effective;
          break;
        }
      }
      ORVIK_CHECK(take(receiver, *select, end));
    }
    return store(receiver, std::span(moves_).subspan(first_move));
  }

  [[nodiscard]] std::expected<void, EmulatorError> take(const TileEvents& receiver,
                                                        const RowEvent::Select& select,
                                                        std::int64_t end) {
    if (select.selector >= logical_of_.size() || !logical_of_[select.selector]) {
      return fabric_fault(receiver.tile, phase_, select.cycle, FabricRule::UnknownSelector);
    }
    const std::uint16_t sender = *logical_of_[select.selector];
    const std::int64_t latency = exchange::time_to_mux(select.selector, receiver.physical);
    const std::uint32_t reach = exchange::direction(select.selector, receiver.physical);
    bool any = false;
    for (auto& segment : segments_[sender]) {
      if ((segment.direction & reach) == 0) continue;
      // The words that reach the multiplexer while the selection holds.
      const std::int64_t arrival = std::int64_t{segment.cycle} + latency;
      const std::int64_t first = std::max<std::int64_t>(arrival, select.effective);
      const std::int64_t last = std::min<std::int64_t>(arrival + segment.words, end);
      for (std::int64_t cycle = first; cycle < last; ++cycle) {
        const auto k = static_cast<std::uint32_t>(cycle - arrival);
        segment.taken[k] = true;
        moves_.push_back(Move{sender, segment.address + 4 * k, receiver.tile, cycle, 0, 0});
        any = true;
      }
    }
    if (!any) {
      return fabric_fault(receiver.tile, phase_, select.effective, FabricRule::NothingArrives);
    }
    return {};
  }

  // Gives each taken word (in arrival order, `stored` holding the arrival)
  // its store cycle and address.
  [[nodiscard]] std::expected<void, EmulatorError> store(const TileEvents& receiver,
                                                         std::span<Move> moves) {
    const std::int64_t latency = RECEIVE_STORE_LATENCY + (receiver.physical / 64u) * 2u;
    std::vector<const RowEvent::Receive*> receives;
    for (const auto& event : receiver.events) {
      if (const auto* r = event.get_if<RowEvent::Receive>()) receives.push_back(r);
    }
    std::size_t next = 0;
    std::optional<std::uint32_t> address;
    bool used = true;
    const RowEvent::Receive* current = nullptr;
    for (auto& move : moves) {
      move.stored += latency;
      while (next < receives.size() &&
             std::int64_t{receives[next]->cycle} + receives[next]->cycles - 1 <= move.stored) {
        if (!used) {
          return fabric_fault(receiver.tile, phase_, current->cycle, FabricRule::NothingArrives);
        }
        current = receives[next++];
        address = current->word_address * 4u;
        used = false;
      }
      if (!address) {
        return fabric_fault(receiver.tile, phase_, move.stored, FabricRule::NoReceiveAddress);
      }
      if (move.stored >= cycles_) {
        return fabric_fault(receiver.tile, phase_, move.stored, FabricRule::LateWord);
      }
      if (!TileMemory::contains(*address, 4)) {
        return std::unexpected<EmulatorError>(
            EmulatorError::MemoryFault{receiver.tile, *address, 4});
      }
      move.destination = *address;
      *address += 4;
      used = true;
    }
    if (next < receives.size() || !used) {
      const auto* idle = next < receives.size() ? receives[next] : current;
      return fabric_fault(receiver.tile, phase_, idle->cycle, FabricRule::NothingArrives);
    }
    return {};
  }

  [[nodiscard]] std::expected<void, EmulatorError> check_taken() const {
    for (std::size_t t = 0; t < segments_.size(); ++t) {
      for (const auto& segment : segments_[t]) {
        const auto untaken = std::find(segment.taken.begin(), segment.taken.end(), false);
        if (untaken != segment.taken.end()) {
          return fabric_fault(static_cast<std::uint16_t>(t), phase_,
                              std::int64_t{segment.cycle} + (untaken - segment.taken.begin()),
                              FabricRule::UntakenWord);
        }
      }
    }
    return {};
  }

  std::span<TileMemory* const> memories_;
  std::vector<TileEvents> tiles_;
  std::uint32_t phase_;
  std::uint32_t cycles_ = 0;
  std::vector<std::vector<Segment>> segments_;
  std::vector<std::optional<std::uint16_t>> logical_of_;
  std::vector<Move> moves_;
};

}  // namespace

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
        if (!TileMemory::contains(pad, 4)) break;
        row.push_back(memory.word(pad));
      }
    }
    return row;
  }
  return row;
}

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
