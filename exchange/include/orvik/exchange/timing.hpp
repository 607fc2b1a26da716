#pragma once
// Fabric timing: the C600 tile map, the latency from a sender to a
// receiver's multiplexer, the send direction, and the cycle accounting of
// exchange instruction words. Tile arguments are physical ids.

#include <cstdint>
#include <expected>
#include <span>

#include "orvik/exchange/error.hpp"

namespace orvik::exchange {

// The most cycles one plain delay word can take.
inline constexpr std::uint32_t MAX_DELAY_CYCLES = 0x80000;

// Number of tiles of the C600 card.
inline constexpr std::uint16_t C600_TILE_COUNT = 1472;

// The physical id of a logical C600 tile: pairs of tiles fill blocks of 23
// rows, odd blocks running the rows in reverse.
[[nodiscard]] constexpr std::uint16_t c600_logical_to_physical(std::uint16_t logical) noexcept {
  const std::uint16_t pair = logical / 2;
  const std::uint16_t lane = logical % 2;
  const std::uint16_t block = pair / 23;
  std::uint16_t row = pair % 23;
  if (block % 2 == 1) row = static_cast<std::uint16_t>(22 - row);
  const std::uint16_t column = static_cast<std::uint16_t>((block / 2) * 4 + block % 2);
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

// Signed column displacement from a sender to a receiver, in the units of
// the latency formula.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source,
                                              std::uint32_t destination) noexcept;

// 1 when the route runs towards higher columns (displacement of 1 or more),
// otherwise 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;

// Cycles from a send issued by `source` until its data is at the multiplexer
// of `destination`, relative to a fixed reference; may be negative.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;

// Cycles a word occupies in a row's schedule; 0 for words that are neither
// exchange delays nor sends.
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction) noexcept;

// Rewrites the duration field of a delay word so that it takes `advance`
// cycles. The word is changed only on success.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                         std::uint32_t advance);

// The total advance of a row.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> row);

}  // namespace orvik::exchange
