// Matching the sends and receives of one phase by the fabric timing.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "orvik/exchange/plan.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/exchange/timing.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::exchange {
namespace {

// Words a tile puts on its fabric: `words` consecutive cycles from `cycle`.
struct Segment {
  std::uint32_t cycle;
  std::uint32_t words;
  std::uint32_t direction;
};

// A half-open range of cycles.
using Interval = std::pair<std::int64_t, std::int64_t>;

// Cycles can be negative or exceed 32 bits because time_to_mux may be negative; they are clamped
// to the reportable range.
[[nodiscard]] std::unexpected<RowCheckError> violation(std::uint16_t tile, std::int64_t cycle,
                                                       RowRule rule) {
  const auto clamped = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(cycle, 0, std::numeric_limits<std::uint32_t>::max()));
  return std::unexpected(RowCheckError{tile, clamped, rule});
}

// Sends and continued sends become segments in event order, which is also cycle order; take relies
// on that order.
[[nodiscard]] std::vector<Segment> sends_of(const TileEvents& tile) {
  std::vector<Segment> segments;
  for (const auto& event : tile.events) {
    if (const auto* send = event.get_if<RowEvent::Send>()) {
      segments.push_back({send->cycle, send->words, send->direction});
    } else if (const auto* more = event.get_if<RowEvent::ContinuedSend>()) {
      segments.push_back({more->cycle, more->words, more->direction});
    }
  }
  return segments;
}

class PhaseMatcher {
 public:
  // logical_of_ maps a physical id back to a logical index and is sized to the largest physical
  // id; ids with no tile stay empty.
  explicit PhaseMatcher(std::vector<TileEvents>& tiles) : tiles_(tiles), taken_(tiles.size()) {
    sends_.reserve(tiles.size());
    for (const auto& tile : tiles) {
      sends_.push_back(sends_of(tile));
      if (tile.physical >= logical_of_.size()) logical_of_.resize(tile.physical + 1u);
      logical_of_[tile.physical] = tile.tile;
    }
  }

  // What every receiver takes while each of its selections holds.
  [[nodiscard]] std::expected<void, RowCheckError> match_receivers() {
    for (auto& receiver : tiles_) {
      const auto& events = receiver.events;
      for (std::size_t i = 0; i < events.size(); ++i) {
        const auto* select = events[i].get_if<RowEvent::Select>();
        // A release selection takes nothing, but the inner search still treats it as the end of
        // the preceding selection.
        if (select == nullptr || select->selector == RECEIVER_RELEASE_SELECTOR) continue;
        // Without a later selection, the selection holds to the end of the row.
        std::int64_t end = receiver.cycles;
        for (std::size_t j = i + 1; j < events.size(); ++j) {
          if (const auto* next = events[j].get_if<RowEvent::Select>()) {
            end = next->effective;
            break;
          }
        }
        ORVIK_CHECK(take(receiver, *select, end));
      }
    }
    return {};
  }

  // Every sent word must have been taken by some receiver.
  [[nodiscard]] std::expected<void, RowCheckError> check_senders() {
    for (std::size_t s = 0; s < tiles_.size(); ++s) {
      auto& taken = taken_[s];
      // Sorting by start lets one sweep find how far the taken ranges reach.
      std::sort(taken.begin(), taken.end());
      std::size_t next = 0;
      // covered is the furthest end of any taken range starting at or before the current cycle.
      std::int64_t covered = std::numeric_limits<std::int64_t>::min();
      for (const auto& segment : sends_[s]) {
        std::int64_t cycle = segment.cycle;
        const std::int64_t end = cycle + segment.words;
        while (cycle < end) {
          // Example: a segment at cycles 10..13 with taken ranges [10,12) and [12,14): at 10
          // covered becomes 12, then at 12 it becomes 14, and the segment is done; with only
          // [10,12), cycle 12 is reported as UntakenWord.
          while (next < taken.size() && taken[next].first <= cycle) {
            covered = std::max(covered, taken[next].second);
            ++next;
          }
          if (covered <= cycle) return violation(tiles_[s].tile, cycle, RowRule::UntakenWord);
          cycle = covered;
        }
      }
    }
    return {};
  }

 private:
  [[nodiscard]] std::optional<std::uint16_t> tile_of(std::uint32_t selector) const {
    // Physical ids with no tile of this phase, including any above the largest id, are unknown
    // selectors.
    if (selector >= logical_of_.size() || !logical_of_[selector]) return std::nullopt;
    return logical_of_[selector];
  }

  // The words of the selected sender that reach the receiver's multiplexer
  // in [select.effective, end): they must start at once and follow each
  // other without a gap.
  [[nodiscard]] std::expected<void, RowCheckError> take(TileEvents& receiver,
                                                        const RowEvent::Select& select,
                                                        std::int64_t end) {
    const auto sender = tile_of(select.selector);
    if (!sender) return violation(receiver.tile, select.cycle, RowRule::UnknownSelector);
    const std::uint16_t source = tiles_[*sender].physical;
    // Kept in 64 bits because the latency may be negative.
    const std::int64_t latency = time_to_mux(source, receiver.physical);
    const std::uint32_t reach = direction(source, receiver.physical);
    const std::int64_t start = select.effective;
    std::int64_t expected = start;
    bool any = false;
    const auto& segments = sends_[*sender];
    // Segments are in cycle order; skip those that arrive before the start.
    auto segment = std::partition_point(segments.begin(), segments.end(), [&](const Segment& s) {
      // A segment whose last word arrives before the selection takes effect is skipped;
      // partition_point needs the cycle ordering for this.
      return std::int64_t{s.cycle} + s.words + latency <= start;
    });
    for (; segment != segments.end(); ++segment) {
      const std::int64_t arrival = std::int64_t{segment->cycle} + latency;
      // Later segments arrive later still, so the scan stops.
      if (arrival >= end) break;
      // A segment whose direction bits do not include the route's direction never reaches this
      // receiver.
      if ((segment->direction & reach) == 0) continue;
      const std::int64_t first = std::max(arrival, start);
      const std::int64_t last = std::min(arrival + segment->words, end);
      if (first >= last) continue;
      // Before any word, a late first word means MissingWord at the start; afterwards, a jump
      // means a gap, reported as StrayWord. Example: start 112, words arrive 112..115, then a
      // segment arrives at 118: expected is 116, so StrayWord at 118.
      if (first != expected) {
        return violation(receiver.tile, any ? first : start,
                         any ? RowRule::StrayWord : RowRule::MissingWord);
      }
      record(receiver, *sender, first - latency, first, last - first);
      // Taken ranges are kept in the sender's own cycles, half-open, for check_senders.
      taken_[*sender].push_back({first - latency, last - latency});
      expected = last;
      any = true;
    }
    if (!any) return violation(receiver.tile, start, RowRule::MissingWord);
    return {};
  }

  // Extends the receiver's last run when the words continue it.
  static void record(TileEvents& receiver, std::uint16_t sender, std::int64_t sent,
                     std::int64_t arrival, std::int64_t words) {
    auto& received = receiver.received;
    // Only words from the same sender that arrive right after the last run extend it.
    if (!received.empty() && received.back().sender == sender &&
        std::int64_t{received.back().arrival} + received.back().words == arrival) {
      received.back().words += static_cast<std::uint32_t>(words);
      return;
    }
    received.push_back({sender, static_cast<std::uint32_t>(sent),
                        static_cast<std::uint32_t>(arrival), static_cast<std::uint32_t>(words)});
  }

  std::vector<TileEvents>& tiles_;
  std::vector<std::vector<Segment>> sends_;
  // Per sender, the send cycles some receiver took.
  std::vector<std::vector<Interval>> taken_;
  std::vector<std::optional<std::uint16_t>> logical_of_;
};

}  // namespace

std::expected<std::vector<TileEvents>, RowCheckError> check_phase_rows(
    std::span<const std::vector<std::uint32_t>> rows, const Topology& topology,
    std::uint32_t event_cycles) {
  // Row shape is checked before any timing.
  ORVIK_TRY(tiles, decode_phase_rows(rows, topology));
  for (const auto& tile : tiles) {
    // Inactive rows have no events and are exempt from the length rule.
    if (tile.active && tile.cycles != event_cycles) {
      return violation(tile.tile, tile.cycles, RowRule::RowLength);
    }
  }
  PhaseMatcher matcher(tiles);
  // Receivers are matched first because check_senders reads the taken ranges that take records.
  ORVIK_CHECK(matcher.match_receivers());
  ORVIK_CHECK(matcher.check_senders());
  return tiles;
}

}  // namespace orvik::exchange
