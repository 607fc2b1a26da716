#pragma once
// The fabric's timing model read literally, for the tests: every cycle of
// the phase, every tile's multiplexer looks at the word its selected sender
// put on the line latency cycles before, and every word taken is stored
// word by word at its store cycle. Reads happen at send cycles and stores
// at store cycles, in cycle order. The emulator moves runs of words at once;
// its results must equal these.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "orvik/emulator/error.hpp"
#include "orvik/emulator/fabric.hpp"
#include "orvik/exchange/plan.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/exchange/timing.hpp"

namespace orvik::emulator::literal {

using exchange::RowEvent;

struct LineWord {
  std::uint32_t address;
  std::uint32_t direction;
  // Index into the sender's sent words, to mark it taken.
  std::size_t index;
};

struct Store {
  std::int64_t sent;
  std::int64_t stored;
  std::uint16_t sender;
  std::uint32_t source;
  std::uint16_t receiver;
  std::uint32_t destination;
};

inline std::unexpected<EmulatorError> fault(std::uint16_t tile, std::uint32_t phase,
                                            std::int64_t cycle, FabricRule rule) {
  return std::unexpected<EmulatorError>(EmulatorError::Fabric{
      tile, phase, static_cast<std::uint32_t>(std::max<std::int64_t>(cycle, 0)), rule});
}

// Runs the phase whose rows are at `row_address`; returns the words moved.
inline std::expected<std::uint64_t, EmulatorError> run_phase(std::span<TileMemory* const> memories,
                                                             std::uint32_t row_address,
                                                             std::uint32_t phase) {
  const auto topology = exchange::Topology::c600();
  std::vector<std::vector<std::uint32_t>> rows;
  for (std::size_t t = 0; t < memories.size(); ++t) {
    ORVIK_TRY(row, read_row(*memories[t], static_cast<std::uint16_t>(t), row_address));
    rows.push_back(std::move(row));
  }
  auto decoded = exchange::decode_phase_rows(rows, topology);
  if (!decoded) {
    return std::unexpected<EmulatorError>(EmulatorError::RowShape{
        decoded.error().tile, phase, decoded.error().cycle, decoded.error().rule});
  }
  const auto& tiles = *decoded;
  std::optional<std::uint32_t> horizon;
  for (const auto& tile : tiles) {
    if (!tile.active) continue;
    if (!horizon) horizon = tile.cycles;
    if (tile.cycles != *horizon) {
      return fault(tile.tile, phase, std::max(tile.cycles, *horizon), FabricRule::RowLength);
    }
  }
  const std::int64_t cycles = horizon.value_or(0);
  // Every tile's line, cycle by cycle.
  std::vector<std::map<std::int64_t, LineWord>> lines(tiles.size());
  std::vector<std::vector<bool>> taken(tiles.size());
  std::vector<std::uint16_t> logical_of(2048, 0xFFFF);
  for (const auto& tile : tiles) {
    logical_of[tile.physical] = tile.tile;
    std::uint32_t next = 0;
    for (const auto& event : tile.events) {
      std::uint32_t cycle = 0, words = 0, direction = 0, address = 0;
      if (const auto* s = event.get_if<RowEvent::Send>()) {
        cycle = s->cycle, words = s->words, direction = s->direction, address = s->word_address * 4;
      } else if (const auto* c = event.get_if<RowEvent::ContinuedSend>()) {
        cycle = c->cycle, words = c->words, direction = c->direction, address = next;
      } else {
        continue;
      }
      for (std::uint32_t k = 0; k < words; ++k) {
        if (!lines[tile.tile]
                 .emplace(cycle + k, LineWord{address + 4 * k, direction, taken[tile.tile].size()})
                 .second) {
          return fault(tile.tile, phase, cycle + k, FabricRule::LineConflict);
        }
        taken[tile.tile].push_back(false);
      }
      if (!TileMemory::contains(address, std::uint64_t{words} * 4)) {
        return std::unexpected<EmulatorError>(
            EmulatorError::MemoryFault{tile.tile, address, words * 4});
      }
      next = address + 4 * words;
    }
  }
  std::vector<Store> stores;
  for (const auto& receiver : tiles) {
    std::vector<const RowEvent::Select*> selects;
    std::vector<const RowEvent::Receive*> receives;
    for (const auto& event : receiver.events) {
      if (const auto* s = event.get_if<RowEvent::Select>()) selects.push_back(s);
      if (const auto* r = event.get_if<RowEvent::Receive>()) receives.push_back(r);
    }
    // Selections in force, cycle by cycle; each must take a word.
    std::vector<std::uint32_t> taken_by_select(selects.size(), 0);
    std::vector<std::int64_t> first_taken(selects.size(), -1), last_taken(selects.size(), -1);
    std::vector<Store> mine;
    for (std::int64_t t = 0; t < receiver.cycles; ++t) {
      std::optional<std::size_t> in_force;
      for (std::size_t i = 0; i < selects.size(); ++i) {
        if (selects[i]->effective <= t) in_force = i;
      }
      if (!in_force) continue;
      const auto selector = selects[*in_force]->selector;
      if (selector == exchange::RECEIVER_RELEASE_SELECTOR) continue;
      if (selector >= logical_of.size() || logical_of[selector] == 0xFFFF) {
        return fault(receiver.tile, phase, selects[*in_force]->cycle, FabricRule::UnknownSelector);
      }
      const std::uint16_t sender = logical_of[selector];
      const std::int64_t sent = t - exchange::time_to_mux(selector, receiver.physical);
      const auto word = lines[sender].find(sent);
      if (word == lines[sender].end()) continue;
      if ((word->second.direction & exchange::direction(selector, receiver.physical)) == 0)
        continue;
      taken[sender][word->second.index] = true;
      if (taken_by_select[*in_force]++ == 0) first_taken[*in_force] = t;
      last_taken[*in_force] = t;
      mine.push_back(Store{sent, t + RECEIVE_STORE_LATENCY + (receiver.physical / 64u) * 2u, sender,
                           word->second.address, receiver.tile, 0});
    }
    for (std::size_t i = 0; i < selects.size(); ++i) {
      if (selects[i]->selector != exchange::RECEIVER_RELEASE_SELECTOR &&
          (taken_by_select[i] == 0 || first_taken[i] != selects[i]->effective)) {
        return fault(receiver.tile, phase, selects[i]->effective, FabricRule::NothingArrives);
      }
      if (taken_by_select[i] != 0 && last_taken[i] - first_taken[i] + 1 != taken_by_select[i]) {
        return fault(receiver.tile, phase, first_taken[i], FabricRule::StrayWord);
      }
    }
    // The receive address in force at each store; each must get a word.
    std::vector<std::uint32_t> stored_by_receive(receives.size(), 0);
    std::optional<std::size_t> current;
    std::uint32_t address = 0;
    for (auto& store : mine) {
      std::optional<std::size_t> in_force;
      for (std::size_t i = 0; i < receives.size(); ++i) {
        if (std::int64_t{receives[i]->cycle} + receives[i]->cycles - 1 <= store.stored)
          in_force = i;
      }
      if (!in_force) return fault(receiver.tile, phase, store.stored, FabricRule::NoReceiveAddress);
      if (in_force != current) {
        current = in_force;
        address = receives[*in_force]->word_address * 4;
      }
      if (store.stored >= cycles)
        return fault(receiver.tile, phase, store.stored, FabricRule::LateWord);
      ++stored_by_receive[*in_force];
      store.destination = address;
      address += 4;
    }
    for (std::size_t i = 0; i < receives.size(); ++i) {
      if (stored_by_receive[i] == 0) {
        return fault(receiver.tile, phase, receives[i]->cycle, FabricRule::NothingArrives);
      }
    }
    stores.insert(stores.end(), mine.begin(), mine.end());
  }
  for (const auto& tile : tiles) {
    for (const auto& [cycle, word] : lines[tile.tile]) {
      if (!taken[tile.tile][word.index])
        return fault(tile.tile, phase, cycle, FabricRule::UntakenWord);
    }
  }
  for (const auto& store : stores) {
    if (!TileMemory::contains(store.destination, 4)) {
      return std::unexpected<EmulatorError>(
          EmulatorError::MemoryFault{store.receiver, store.destination, 4});
    }
  }
  // Cycle by cycle: the words sent at a cycle are read, then the words due
  // at it are stored. Latencies count from a fixed reference, so a store
  // cycle may come before its send cycle: the word is read by then.
  std::map<std::int64_t, std::vector<std::size_t>> reads, writes;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    reads[std::min(stores[i].sent, stores[i].stored)].push_back(i);
    writes[stores[i].stored].push_back(i);
  }
  std::vector<std::uint32_t> values(stores.size());
  std::int64_t first = 0, last = 0;
  if (!stores.empty()) {
    first = std::min(reads.begin()->first, writes.begin()->first);
    last = std::max(reads.rbegin()->first, writes.rbegin()->first);
  }
  for (std::int64_t cycle = first; cycle <= last && !stores.empty(); ++cycle) {
    if (const auto r = reads.find(cycle); r != reads.end()) {
      for (const auto i : r->second) values[i] = memories[stores[i].sender]->word(stores[i].source);
    }
    if (const auto w = writes.find(cycle); w != writes.end()) {
      for (const auto i : w->second)
        memories[stores[i].receiver]->set_word(stores[i].destination, values[i]);
    }
  }
  return stores.size();
}

}  // namespace orvik::emulator::literal
