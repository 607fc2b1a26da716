// Decoding the rows of one phase into timed events.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <ostream>

#include "orvik/exchange/decode.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/row_check.hpp"

namespace orvik::exchange {
namespace {

// The row of a tile that takes no part in a phase.
constexpr std::array<std::uint32_t, 9> INACTIVE_ROW = {
    SANS_INACTIVE_INSTRUCTION, 0x41800001, EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0, 0};

// Builds the error for a failed rule, clamping the 64-bit cycle instead of wrapping it, so a cycle
// of 2^32 is reported as 4294967295.
[[nodiscard]] std::unexpected<RowCheckError> violation(std::uint16_t tile, std::uint64_t cycle,
                                                       RowRule rule) {
  const auto clamped = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(cycle, std::numeric_limits<std::uint32_t>::max()));
  return std::unexpected(RowCheckError{tile, clamped, rule});
}

// The event of one word starting at `cycle` and its advance, or nothing
// for a word that is neither a delay nor a send.
struct TimedWord {
  RowEvent event;
  // Cycles the word takes before the next one starts; for Select this is one more than its span,
  // which ends at cycle + a.
  std::uint32_t advance;
};

// Each field holds its length minus one: a Delay word with cycles field 3 at cycle 10 gives
// Delay{10, 4} and moves the next word to cycle 14.
[[nodiscard]] std::optional<TimedWord> timed_word(std::uint32_t word, std::uint32_t cycle) {
  using I = Instruction;
  const Instruction decoded = decode_instruction(word);
  if (const auto* d = decoded.get_if<I::Delay>()) {
    return TimedWord{RowEvent::Delay{cycle, d->cycles + 1}, d->cycles + 1};
  }
  if (const auto* d = decoded.get_if<I::PicDelay>()) {
    return TimedWord{RowEvent::Receive{cycle, d->a + 1, d->c}, d->a + 1};
  }
  if (const auto* d = decoded.get_if<I::XpicDelay>()) {
    return TimedWord{RowEvent::Select{cycle, cycle + d->a, d->c}, d->a + 1};
  }
  if (const auto* s = decoded.get_if<I::Send>()) {
    return TimedWord{RowEvent::Send{cycle, s->count_minus_one + 1, s->direction, s->base_word},
                     s->count_minus_one + 1};
  }
  if (const auto* s = decoded.get_if<I::ContinuedSend>()) {
    return TimedWord{RowEvent::ContinuedSend{cycle, s->count_minus_one + 1, s->direction},
                     s->count_minus_one + 1};
  }
  return std::nullopt;
}

// Returns an inactive record (active false, zero cycles, no events), or an active row's events in
// order with its total cycles; a broken rule yields an error naming the cycle where it was found.
[[nodiscard]] std::expected<TileEvents, RowCheckError> decode_row(
    std::uint16_t tile, std::uint16_t physical, const std::vector<std::uint32_t>& row) {
  TileEvents decoded{tile, physical, false, 0, {}, {}};
  if (!row.empty() && row.front() == SANS_INACTIVE_INSTRUCTION) {
    // The row must equal the nine-word pattern exactly, padding zeros included, so any other
    // length fails.
    if (!std::equal(row.begin(), row.end(), INACTIVE_ROW.begin(), INACTIVE_ROW.end())) {
      return violation(tile, 0, RowRule::InactiveRow);
    }
    return decoded;
  }
  if (row.empty() || row.front() != EXCHANGE_ROW_ENTRY)
    return violation(tile, 0, RowRule::RowEntry);
  decoded.active = true;
  std::uint64_t cycle = 0;
  // Word 0 is the entry word and takes no time: entry, delay with cycles 3, return gives one
  // Delay{0, 4} and cycles 4.
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == EXCHANGE_ROW_RETURN) {
      decoded.cycles = static_cast<std::uint32_t>(cycle);
      return decoded;
    }
    auto word = timed_word(row[i], static_cast<std::uint32_t>(cycle));
    if (!word) return violation(tile, cycle, RowRule::UnknownWord);
    decoded.events.push_back(std::move(word->event));
    cycle += word->advance;
    // The 64-bit counter cannot wrap on a 32-bit advance; checking after each word keeps the
    // narrowing casts exact.
    if (cycle > std::numeric_limits<std::uint32_t>::max()) {
      return violation(tile, cycle, RowRule::RowLength);
    }
  }
  // The row ran out without a return word.
  return violation(tile, cycle, RowRule::RowReturn);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, RowRule rule) {
  switch (rule) {
    case RowRule::UnknownTile: return os << "UnknownTile";
    case RowRule::RowEntry: return os << "RowEntry";
    case RowRule::InactiveRow: return os << "InactiveRow";
    case RowRule::UnknownWord: return os << "UnknownWord";
    case RowRule::RowReturn: return os << "RowReturn";
    case RowRule::RowLength: return os << "RowLength";
    case RowRule::UnknownSelector: return os << "UnknownSelector";
    case RowRule::MissingWord: return os << "MissingWord";
    case RowRule::StrayWord: return os << "StrayWord";
    case RowRule::UntakenWord: return os << "UntakenWord";
  }
  // Values outside the named rules print as their number, e.g. RowRule(42).
  return os << "RowRule(" << static_cast<int>(rule) << ')';
}

std::expected<std::vector<TileEvents>, RowCheckError> decode_phase_rows(
    std::span<const std::vector<std::uint32_t>> rows, const Topology& topology) {
  std::vector<TileEvents> tiles;
  tiles.reserve(rows.size());
  // The row index is the logical tile id; decoding stops at the first failing row, and rows past
  // the topology's table fail with UnknownTile.
  for (std::size_t tile = 0; tile < rows.size(); ++tile) {
    const auto logical = static_cast<std::uint16_t>(tile);
    if (tile >= topology.logical_to_physical.size()) {
      return violation(logical, 0, RowRule::UnknownTile);
    }
    auto decoded = decode_row(logical, topology.logical_to_physical[tile], rows[tile]);
    if (!decoded) return std::unexpected(decoded.error());
    tiles.push_back(std::move(*decoded));
  }
  return tiles;
}

}  // namespace orvik::exchange
