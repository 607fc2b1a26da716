#pragma once
// Exchange plans: the exactly timed rows that move one block of words from a
// sending tile to its receivers, and the edits made to them before they are
// merged into a tile's exchange row. Every row starts at cycle 0 with
// EXCHANGE_ROW_ENTRY; each later word starts when the advances of the words
// before it have elapsed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <vector>

#include "orvik/exchange/error.hpp"

namespace orvik::exchange {

inline constexpr std::size_t PLAN_ROW_WORDS = 9;

// A plan row: an executable row starts with EXCHANGE_ROW_ENTRY, holds
// EXCHANGE_ROW_RETURN after its last event and is padded with zero words.
using PlanRow = std::array<std::uint32_t, PLAN_ROW_WORDS>;

// The largest word count of one transfer; it keeps the second multiplexer
// delay of a receiver row within its 12-bit count (4148 - 53 = 4095).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
// The count of a point-to-point sender's leading delay when the data needs
// no time to reach the receiver's multiplexer (the delay takes one cycle
// more, so the first word leaves at cycle 112) ...
inline constexpr std::uint32_t SENDER_REFERENCE_DELAY = 111;
// ... and the receiver's first multiplexer delay takes one cycle more than
// this count, so the first word is at the multiplexer at cycle 112.
inline constexpr std::uint32_t RECEIVER_FIRST_XPIC_COUNT = 112;
// Base of the sender's trailing delay, which lets the last word drain.
inline constexpr std::uint32_t TRAILING_DELAY_BASE = 4;
// Receiver timing: payloads up to RECEIVER_SHORT_WORDS words switch the
// multiplexer away before the receive delay; longer ones after it.
inline constexpr std::uint32_t RECEIVER_SHORT_WORDS = 51;
inline constexpr std::uint32_t RECEIVER_SPLIT_WORDS = 52;
inline constexpr std::uint32_t RECEIVER_LONG_WORDS = 53;
inline constexpr std::uint32_t RECEIVER_TAIL_DELAY = 56;
// The multiplexer selector a receiver switches to once its data is in.
inline constexpr std::uint32_t RECEIVER_RELEASE_SELECTOR = 1600;
// Extra bits in the receive field of multicast receiver rows; the receive
// address replaces them.
inline constexpr std::uint32_t MULTICAST_RECEIVE_BITS = 0x14000;
// Multicast start and receive cycles must lie in 0 to this limit.
inline constexpr std::uint32_t MULTICAST_CYCLE_LIMIT = 4095;

// Twice the row number of a receiving tile: rows further from the fabric
// edge take longer to store what they receive.
[[nodiscard]] constexpr std::uint32_t receiver_phase(std::uint16_t physical) noexcept {
  return (std::uint32_t{physical} / 64) * 2;
}

// A point-to-point transfer.
struct Plan {
  PlanRow sender;
  // A receiver template: word 0 is the patch index, words 1 to 8 the
  // receiver's row; finalize_point_receiver makes it executable.
  PlanRow receiver;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct MulticastPlan {
  PlanRow sender;
  // One executable row per receiver, in the order the receivers were given.
  std::vector<PlanRow> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// Succeeds for 1 to MAX_TRANSFER_WORDS words.
[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count);

// An executable row made from a receiver template: the header word is
// dropped and the multiplexer selector at the patch index receives the
// sender's physical id.
[[nodiscard]] std::expected<PlanRow, ExchangeError> finalize_point_receiver(
    const PlanRow& row, std::uint16_t source_physical);

// Writes the word address of `byte_address` into the row's first send.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(PlanRow& row,
                                                                      std::uint32_t byte_address);

// Writes the word address of `byte_address` into the row's first receive
// (PIC) delay.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(PlanRow& row,
                                                                        std::uint32_t byte_address);

// Delays the whole row by `cycles`, inserting plain delays after the entry
// word into the free words after its return.
[[nodiscard]] std::expected<void, ExchangeError> offset_plan(PlanRow& row, std::uint32_t cycles);

}  // namespace orvik::exchange
