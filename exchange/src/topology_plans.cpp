/*
 * Assembles instruction rows for moving count words from a sender tile to one receiver or to a set
 * of receivers. Each plan holds a sender row from sender_row and receiver rows written through
 * RowWriter, each opened by the entry word and closed by the return word. time_to_mux sets the
 * sender's delay or each receiver's multiplexer cycle, and direction picks the send direction.
 * Inputs are checked before any row is built, so a failing call returns an error and no plan.
 */
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/timing.hpp"
#include "orvik/exchange/topology.hpp"
#include "orvik/log.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/assert.hpp"
#include "orvik/support/expected.hpp"
#include "row_writer.hpp"

namespace orvik::exchange {
namespace {

constexpr std::string_view LOG_TARGET = "orvik_exchange";
// Up to this many receivers, duplicates are found by comparing every pair.
constexpr std::size_t PAIRWISE_DUPLICATE_LIMIT = 32;

[[nodiscard]] std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}

// Delays (when `sender_delay` is not -1), sends `count` words and waits for
// the last of them to leave before returning.
[[nodiscard]] PlanRow sender_row(std::int64_t sender_delay, std::uint32_t count,
                                 std::uint32_t first_direction, std::uint32_t continued_direction) {
  detail::RowWriter writer;
  writer.push(EXCHANGE_ROW_ENTRY);
  if (sender_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  // A send covers at most 64 words and the rest go in a continued send: count 100 gives a send
  // field of 63 and a continued field of 35.
  const auto send = encode_send(std::min<std::uint32_t>(count, 64) - 1, first_direction, 0);
  ORVIK_ASSERT(send.has_value());
  writer.push(*send);
  if (count > 64) writer.push(send_off(count - 65, continued_direction, 0));
  // Longer sends and later starts leave a shorter trailing wait; a sender_delay of -1 adds one
  // cycle, and a negative result writes no word.
  const std::int64_t trailing = std::int64_t{TRAILING_DELAY_BASE} - sender_delay - count;
  if (trailing >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing)));
  writer.push(EXCHANGE_ROW_RETURN);
  return writer.row;
}

// The receiver's words after its first multiplexer delay: hold the
// multiplexer while the data streams in, store it at the receive address
// (the PIC delay), release the multiplexer and let the row end.
void push_receiver_tail(detail::RowWriter& writer, std::uint32_t count, std::uint32_t phase,
                        std::uint32_t receive_bits) {
  // Up to RECEIVER_SHORT_WORDS the release XPIC delay (field count - 1) comes before the PIC
  // delay; at RECEIVER_SPLIT_WORDS and above, the PIC delay comes first.
  if (count <= RECEIVER_SHORT_WORDS) {
    writer.push(delay_xpic(count - 1, 0, RECEIVER_RELEASE_SELECTOR));
    writer.push(delay_pic(RECEIVER_SHORT_WORDS - count + phase, 0, 0) | receive_bits);
    writer.push(delay(count + TRAILING_DELAY_BASE));
  } else if (count == RECEIVER_SPLIT_WORDS) {
    writer.push(delay_pic(phase + RECEIVER_SHORT_WORDS - 1, 0, 0) | receive_bits);
    writer.push(delay_xpic(0, 0, RECEIVER_RELEASE_SELECTOR));
    writer.push(delay(RECEIVER_TAIL_DELAY));
  } else {
    writer.push(delay_pic(phase + RECEIVER_SHORT_WORDS, 0, 0) | receive_bits);
    writer.push(delay_xpic(count - RECEIVER_LONG_WORDS, 0, RECEIVER_RELEASE_SELECTOR));
    writer.push(delay(RECEIVER_TAIL_DELAY));
  }
  writer.push(EXCHANGE_ROW_RETURN);
}

[[nodiscard]] bool has_duplicates(std::span<const std::uint16_t> tiles) {
  // Small sets are compared pairwise, which skips clearing the large bitset.
  if (tiles.size() <= PAIRWISE_DUPLICATE_LIMIT) {
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      for (std::size_t j = i + 1; j < tiles.size(); ++j) {
        if (tiles[i] == tiles[j]) return true;
      }
    }
    return false;
  }
  // One bit per possible tile id: 8 KiB on the stack, nothing allocated.
  std::bitset<std::size_t{1} << 16> seen;
  for (std::uint16_t tile : tiles) {
    if (seen.test(tile)) return true;
    seen.set(tile);
  }
  return false;
}

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  ORVIK_CHECK(validate_count(count));
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
  }
  ORVIK_TRY(sender, physical(sender_logical));
  ORVIK_TRY(receiver, physical(receiver_logical));
  // The sender waits the reference delay minus the route time; -1 means no delay word, and 0x7FFFF
  // is the largest plain delay immediate set_instruction_advance accepts.
  const std::int64_t sender_delay =
      std::int64_t{SENDER_REFERENCE_DELAY} - time_to_mux(sender, receiver);
  if (sender_delay < -1 || sender_delay > 0x7FFFF) return schedule_error("sender delay");
  const std::uint32_t route = direction(sender, receiver);

  Plan plan{sender_row(sender_delay, count, route, route), {}};
  detail::RowWriter template_writer;
  template_writer.push(1);  // the first multiplexer delay gets the sender's id
  template_writer.push(EXCHANGE_ROW_ENTRY);
  template_writer.push(delay_xpic(RECEIVER_FIRST_XPIC_COUNT, 0, 0));
  // Zero receive bits here; multicast rows pass MULTICAST_RECEIVE_BITS.
  push_receiver_tail(template_writer, count, receiver_phase(receiver), 0);
  plan.receiver = template_writer.row;

  ORVIK_EVENT(log::Level::Debug, LOG_TARGET, "assembled point-to-point exchange",
              log::field("sender_logical", sender_logical),
              log::field("receiver_logical", receiver_logical), log::field("count", count));
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  ORVIK_CHECK(validate_count(count));
  ORVIK_TRY(source_physical, physical(sender_logical));
  const auto receiver_set_error = std::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
  if (receiver_logical.empty()) return receiver_set_error;
  std::int32_t earliest_mux_time = std::numeric_limits<std::int32_t>::max();
  for (std::uint16_t receiver : receiver_logical) {
    // The range check must precede the table lookup below.
    if (receiver == sender_logical || receiver >= logical_to_physical.size()) {
      return receiver_set_error;
    }
    earliest_mux_time =
        std::min(earliest_mux_time, time_to_mux(source_physical, logical_to_physical[receiver]));
  }
  // Runs after the range loop, so an out-of-range id is reported first; both give ReceiverSet.
  if (has_duplicates(receiver_logical)) return receiver_set_error;

  // Moves the earliest receiver's receive cycle to 0: an earliest time of -7 gives 7. Negating in
  // 64 bits keeps INT32_MIN from overflowing.
  const std::uint32_t natural_start =
      earliest_mux_time < 0 ? static_cast<std::uint32_t>(-std::int64_t{earliest_mux_time}) : 0;
  const auto start = checked_add_u32(natural_start, schedule_offset);
  if (!start || *start > MULTICAST_CYCLE_LIMIT) return schedule_error("multicast start cycle");
  const std::uint32_t start_cycle = *start;
  // Check every receive cycle before building anything.
  for (std::uint16_t receiver : receiver_logical) {
    const std::int64_t receive_cycle =
        std::int64_t{start_cycle} + time_to_mux(source_physical, logical_to_physical[receiver]);
    if (receive_cycle < 0 || receive_cycle > MULTICAST_CYCLE_LIMIT) {
      return schedule_error("multicast receive cycle");
    }
  }

  // Several receivers use direction 3, as every continued part does.
  const std::uint32_t first_direction =
      receiver_logical.size() == 1
          ? direction(source_physical, logical_to_physical[receiver_logical[0]])
          : 3;
  // A start of 0 gives -1, so the sender row has no delay word.
  MulticastPlan plan{sender_row(std::int64_t{start_cycle} - 1, count, first_direction, 3), {}};
  plan.receivers.reserve(receiver_logical.size());
  for (std::uint16_t receiver : receiver_logical) {
    const std::uint16_t receiver_physical = logical_to_physical[receiver];
    // The check loop above keeps this between 0 and MULTICAST_CYCLE_LIMIT, so the cast is exact.
    const auto receive_cycle =
        static_cast<std::uint32_t>(start_cycle + time_to_mux(source_physical, receiver_physical));
    const std::uint32_t phase = receiver_phase(receiver_physical);
    detail::RowWriter writer;
    writer.push(EXCHANGE_ROW_ENTRY);
    // The first XPIC delay runs to the receive cycle and carries the source's physical id as its
    // third operand.
    writer.push(delay_xpic(receive_cycle, 0, source_physical));
    // A single word takes a shorter tail with no release XPIC delay.
    if (count == 1) {
      writer.push(delay_pic(phase + RECEIVER_SHORT_WORDS, 0, 0) | MULTICAST_RECEIVE_BITS);
      writer.push(delay(1 + TRAILING_DELAY_BASE));
      writer.push(EXCHANGE_ROW_RETURN);
    } else {
      push_receiver_tail(writer, count, phase, MULTICAST_RECEIVE_BITS);
    }
    plan.receivers.push_back(writer.row);
  }

  ORVIK_EVENT(log::Level::Debug, LOG_TARGET, "assembled multicast exchange",
              log::field("sender_logical", sender_logical),
              log::field("receiver_logical", std::vector<std::uint16_t>(receiver_logical.begin(),
                                                                        receiver_logical.end())),
              log::field("count", count), log::field("schedule_offset", schedule_offset));
  return plan;
}

}  // namespace orvik::exchange
