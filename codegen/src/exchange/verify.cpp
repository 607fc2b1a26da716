// Following every received word of a phase to its addresses, and comparing
// the result with the source views of the phase's transfers.

#include "orvik/codegen/exchange/verify.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <tuple>
#include <vector>

#include "orvik/codegen/storage/byte_layout.hpp"
#include "orvik/exchange/plan.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::exchange {
namespace {

using ::orvik::exchange::RECEIVER_RELEASE_SELECTOR;
using ::orvik::exchange::RowEvent;
using ::orvik::exchange::TileEvents;
using Error = ExchangeCheckError;

// `bytes` bytes stored from `destination` on the receiving tile, sent from
// `source` on tile `source_tile`. Addresses are 64-bit so that corrupt rows
// cannot wrap them.
struct Run {
  // Byte address on the receiving tile.
  std::uint64_t destination;
  std::uint16_t source_tile;
  std::uint64_t source;
  std::uint64_t bytes;
  // The cycle the first word reached the receiver's multiplexer (received
  // runs only).
  std::uint32_t cycle;

  // Leaves out cycle, so received runs match expected runs, whose cycle is 0, whatever their
  // timing.
  [[nodiscard]] auto key() const { return std::tie(destination, source_tile, source, bytes); }
};

[[nodiscard]] std::unexpected<Error> delivery(std::uint16_t tile, std::uint32_t cycle,
                                              DeliveryRule rule) {
  return std::unexpected(Error{Error::Delivery{tile, cycle, rule}});
}

// Sorted by destination, with runs merged where both addresses continue.
void normalize(std::vector<Run>& runs) {
  // The stable sort uses destination only, so runs with equal destinations keep their order.
  // {destination 0, source 100, 8 bytes} followed by {8, 108, 4} from the same tile merge into {0,
  // 100, 12}; runs that overlap or leave a gap stay apart.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.destination < b.destination; });
  std::vector<Run> merged;
  merged.reserve(runs.size());
  for (const Run& run : runs) {
    if (!merged.empty()) {
      Run& last = merged.back();
      if (last.destination + last.bytes == run.destination && last.source_tile == run.source_tile &&
          last.source + last.bytes == run.source) {
        last.bytes += run.bytes;
        continue;
      }
    }
    merged.push_back(run);
  }
  runs = std::move(merged);
}

// A send of a tile with the word address of its first word.
struct SendSegment {
  // Words leave one per cycle from here: received_runs takes a word's index in the segment as its
  // send cycle minus this.
  std::uint32_t cycle;
  std::uint32_t words;
  std::uint64_t base_word;
};

// Segments stay in event order, and received_runs binary-searches them by cycle, so it relies on
// that order rising.
[[nodiscard]] std::vector<SendSegment> send_segments(const TileEvents& tile) {
  std::vector<SendSegment> segments;
  for (const auto& event : tile.events) {
    if (const auto* send = event.get_if<RowEvent::Send>()) {
      segments.push_back({send->cycle, send->words, send->word_address});
    } else if (const auto* more = event.get_if<RowEvent::ContinuedSend>()) {
      // A continued send goes on from where the preceding send stopped.
      const std::uint64_t base =
          segments.empty() ? 0 : segments.back().base_word + segments.back().words;
      segments.push_back({more->cycle, more->words, base});
    }
  }
  return segments;
}

// A multiplexer selection of a sender: words arriving in [effective, end)
// are stored from `word_address` on.
struct Selection {
  std::uint32_t cycle;
  // Words arriving from this cycle on go through this selection.
  std::uint32_t effective;
  // Set to tile.cycles until the next Select on the tile closes this selection at that Select's
  // effective cycle.
  std::uint32_t end;
  std::optional<std::uint32_t> word_address;
  // Words already stored through this selection; the next run lands this many words past
  // word_address.
  std::uint64_t taken = 0;
};

[[nodiscard]] std::expected<std::vector<Selection>, Error> selections_of(const TileEvents& tile) {
  std::vector<Selection> selections;
  bool open = false;
  for (const auto& event : tile.events) {
    if (const auto* select = event.get_if<RowEvent::Select>()) {
      // Any Select, release or not, closes the open selection.
      if (open) selections.back().end = select->effective;
      open = select->selector != RECEIVER_RELEASE_SELECTOR;
      if (open) selections.push_back({select->cycle, select->effective, tile.cycles, {}, 0});
    } else if (const auto* receive = event.get_if<RowEvent::Receive>()) {
      // A Receive gives the address of the latest Select; one before any Select, or a second for
      // the same Select, breaks the rule.
      if (selections.empty() || selections.back().word_address) {
        return delivery(tile.tile, receive->cycle, DeliveryRule::ReceiveAddress);
      }
      selections.back().word_address = receive->word_address;
    }
  }
  // Every opened selection must have received an address.
  for (const auto& selection : selections) {
    if (!selection.word_address) {
      return delivery(tile.tile, selection.cycle, DeliveryRule::ReceiveAddress);
    }
  }
  return selections;
}

// What every tile received, as runs of bytes.
[[nodiscard]] std::expected<std::vector<std::vector<Run>>, Error> received_runs(
    const std::vector<TileEvents>& tiles) {
  std::vector<std::vector<SendSegment>> sends;
  sends.reserve(tiles.size());
  // Send segments of all tiles are built first, since a receiver may name any tile as its sender.
  for (const auto& tile : tiles) sends.push_back(send_segments(tile));
  std::vector<std::vector<Run>> runs(tiles.size());
  for (const auto& tile : tiles) {
    if (tile.received.empty()) continue;
    ORVIK_TRY(selections, selections_of(tile));
    // s only moves forward across the tile's received entries, so the selection search relies on
    // them being taken in rising arrival order.
    std::size_t s = 0;
    for (const auto& received : tile.received) {
      ORVIK_ASSERT(received.sender < sends.size());
      const auto& segments = sends[received.sender];
      std::uint64_t sent = received.sent;
      std::uint64_t arrival = received.arrival;
      std::uint64_t left = received.words;
      while (left > 0) {
        while (s < selections.size() && selections[s].end <= arrival) ++s;
        ORVIK_ASSERT(s < selections.size() && selections[s].effective <= arrival);
        Selection& selection = selections[s];
        // The send segment holding the word sent at `sent`.
        auto segment = std::upper_bound(
            segments.begin(), segments.end(), sent,
            [](std::uint64_t cycle, const SendSegment& seg) { return cycle < seg.cycle; });
        ORVIK_ASSERT(segment != segments.begin());
        --segment;
        const std::uint64_t into = sent - segment->cycle;
        ORVIK_ASSERT(into < segment->words);
        // A piece ends where the words, the selection or the send segment run out. With 10 words
        // left, a selection ending 4 cycles on and 6 words left in the segment, 4 words go into
        // this run and the loop continues with the other 6.
        const std::uint64_t words = std::min(
            {left, std::uint64_t{selection.end} - arrival, std::uint64_t{segment->words} - into});
        // Consecutive pieces through one selection are stored back to back from its address, so
        // gaps in arrival do not leave gaps in memory.
        runs[tile.tile].push_back({(std::uint64_t{*selection.word_address} + selection.taken) * 4,
                                   received.sender, (segment->base_word + into) * 4, words * 4,
                                   static_cast<std::uint32_t>(arrival)});
        selection.taken += words;
        sent += words;
        arrival += words;
        left -= words;
      }
    }
  }
  return runs;
}

// Per tile, the byte ranges of the phase's destination shards and the runs
// the phase asks them to receive.
struct Expected {
  // Half-open [start, end) byte ranges.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
  std::vector<std::vector<Run>> runs;
};

[[nodiscard]] std::expected<Expected, ExchangeLoweringError> expected_runs(
    const LowProgram& program, const Placement& placement, const low::ExchangePhase& phase) {
  using LError = ExchangeLoweringError;
  // Sized by tile count so both can be indexed by a shard's tile.
  Expected expected{decltype(Expected::ranges)(program.tile_count),
                    decltype(Expected::runs)(program.tile_count)};
  const auto address_of = [&](low::LowShardId id) -> std::optional<std::uint32_t> {
    const auto found = placement.shard_addresses.find(id);
    if (found == placement.shard_addresses.end()) return std::nullopt;
    return found->second;
  };
  // Every destination shard gets the source view's spans packed back to back from its own address,
  // read from the same source addresses each time.
  for (const auto& transfer : phase.transfers) {
    ORVIK_ASSERT(transfer.source.shard.index() < program.shards.size());
    const low::LowShard& source = program.shards[transfer.source.shard.index()];
    const auto source_base = address_of(source.id);
    if (!source_base) return std::unexpected(LError{LError::UnplacedShard{}});
    ORVIK_TRY(spans, storage::view_byte_spans(source, transfer.source));
    for (const auto id : transfer.destinations) {
      ORVIK_ASSERT(id.index() < program.shards.size());
      const low::LowShard& shard = program.shards[id.index()];
      if (shard.tile >= program.tile_count)
        return std::unexpected(LError{LError::InvalidDestination{}});
      const auto address = address_of(id);
      if (!address) return std::unexpected(LError{LError::UnplacedShard{}});
      ORVIK_TRY(bytes, storage::shard_storage_bytes(shard));
      expected.ranges[shard.tile].push_back({*address, std::uint64_t{*address} + bytes});
      std::uint64_t packed = 0;
      for (const auto& span : spans) {
        // Cycle 0: expected runs carry no timing.
        expected.runs[shard.tile].push_back({std::uint64_t{*address} + packed, source.tile,
                                             std::uint64_t{*source_base} + span.offset, span.bytes,
                                             0});
        packed += span.bytes;
      }
      // The packed spans must fill the destination shard exactly.
      if (packed != bytes) return std::unexpected(LError{LError::SizeMismatch{}});
    }
  }
  return expected;
}

[[nodiscard]] std::expected<void, Error> compare_tile(
    std::uint16_t tile, std::vector<Run>& received, std::vector<Run>& expected,
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint32_t event_cycles) {
  std::stable_sort(received.begin(), received.end(),
                   [](const Run& a, const Run& b) { return a.destination < b.destination; });
  for (std::size_t i = 1; i < received.size(); ++i) {
    // Checks overlap between neighbours after sorting: runs [0, 8) and [4, 12) are reported at the
    // later of their two arrival cycles.
    if (received[i - 1].destination + received[i - 1].bytes > received[i].destination) {
      return delivery(tile, std::max(received[i - 1].cycle, received[i].cycle),
                      DeliveryRule::OverlappingReceive);
    }
  }
  // Pairs sort by start, then by end, so upper_bound below can find the last range starting at or
  // before a run.
  std::sort(ranges.begin(), ranges.end());
  for (const Run& run : received) {
    auto range =
        std::upper_bound(ranges.begin(), ranges.end(), std::pair{run.destination, UINT64_MAX});
    const bool inside = range != ranges.begin() && std::prev(range)->first <= run.destination &&
                        run.destination + run.bytes <= std::prev(range)->second;
    if (!inside) return delivery(tile, run.cycle, DeliveryRule::OutsideDestination);
  }
  // Both sides are merged the same way, so an expected run delivered in several adjacent pieces
  // still compares equal.
  normalize(received);
  normalize(expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // When there are fewer received runs than expected, the error is reported at the phase's
    // event_cycles, since no received run exists to date it.
    if (i >= received.size()) return delivery(tile, event_cycles, DeliveryRule::MissingBytes);
    const Run& got = received[i];
    const Run& want = expected[i];
    if (got.key() == want.key()) continue;
    // Same start and source but fewer bytes means the tail was never delivered; any other
    // difference counts as wrong bytes.
    const bool prefix = got.destination == want.destination &&
                        got.source_tile == want.source_tile && got.source == want.source &&
                        got.bytes < want.bytes;
    return delivery(tile, got.cycle,
                    prefix ? DeliveryRule::MissingBytes : DeliveryRule::WrongBytes);
  }
  // Received runs are left over after every expected run has matched.
  if (received.size() > expected.size()) {
    return delivery(tile, received[expected.size()].cycle, DeliveryRule::WrongBytes);
  }
  return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, DeliveryRule rule) {
  switch (rule) {
    case DeliveryRule::ReceiveAddress: return os << "ReceiveAddress";
    case DeliveryRule::OutsideDestination: return os << "OutsideDestination";
    case DeliveryRule::OverlappingReceive: return os << "OverlappingReceive";
    case DeliveryRule::WrongBytes: return os << "WrongBytes";
    case DeliveryRule::MissingBytes: return os << "MissingBytes";
  }
  // Reached only by a value outside the enumeration.
  return os << "DeliveryRule(" << static_cast<int>(rule) << ')';
}

std::expected<void, ExchangeCheckError> verify_phase(const LowProgram& program,
                                                     const Placement& placement,
                                                     const PhysicalExchangePhase& phase,
                                                     const Topology& topology) {
  // The phase must name a program phase and carry one row per tile.
  if (phase.id.index() >= program.exchange_phases.size() ||
      phase.rows.size() != program.tile_count) {
    return std::unexpected(Error{Error::PhaseShape{phase.id}});
  }
  auto tiles = ::orvik::exchange::check_phase_rows(phase.rows, topology, phase.event_cycles);
  // Errors from the row checker are wrapped, as are the program errors below.
  if (!tiles) return std::unexpected(Error{Error::Rows{tiles.error()}});
  ORVIK_TRY(received, received_runs(*tiles));
  auto expected = expected_runs(program, placement, program.exchange_phases[phase.id.index()]);
  if (!expected) return std::unexpected(Error{Error::Program{expected.error()}});
  for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
    // Tiles are compared in order, and the first failure ends the check.
    ORVIK_CHECK(compare_tile(tile, received[tile], expected->runs[tile], expected->ranges[tile],
                             phase.event_cycles));
  }
  return {};
}

std::expected<void, ExchangeCheckError> verify_exchanges(
    const LowProgram& program, const Placement& placement,
    std::span<const PhysicalExchangePhase> phases, const Topology& topology) {
  // Runs to the end of the longer list, so a phase missing from either side, or one out of order
  // by id, is reported.
  for (std::size_t i = 0; i < std::max(phases.size(), program.exchange_phases.size()); ++i) {
    if (i >= phases.size() || i >= program.exchange_phases.size() ||
        phases[i].id != program.exchange_phases[i].id) {
      // Past the end of phases, the reported id is built from the index.
      const auto id =
          i < phases.size() ? phases[i].id : low::ExchangePhaseId{static_cast<std::uint32_t>(i)};
      return std::unexpected(Error{Error::PhaseShape{id}});
    }
    ORVIK_CHECK(verify_phase(program, placement, phases[i], topology));
  }
  return {};
}

}  // namespace orvik::codegen::exchange
