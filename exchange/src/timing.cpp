/*
 * Computes route timing between two physical tiles from bit fields of their ids, and converts
 * between instruction words and the cycles they take. route_displacement feeds direction, which
 * picks a send direction from its sign, and time_to_mux, which adds its magnitude to the other
 * terms. instruction_advance reads each delay or send family's immediate field,
 * set_instruction_advance writes that field back for the three delay families, and
 * plan_event_cycles sums advances over a row.
 */
#include "orvik/exchange/timing.hpp"

#include <cstdlib>

#include "orvik/exchange/encoding.hpp"
#include "orvik/support/arith.hpp"

namespace orvik::exchange {
namespace {

// Bits 2 to 5 of the tile id, a value from 0 to 15.
[[nodiscard]] constexpr std::int32_t raw_column(std::uint32_t tile) noexcept {
  return static_cast<std::int32_t>((tile >> 2) & 15);
}

// Columns of the upper half are counted in mirror order.
[[nodiscard]] constexpr std::int32_t mirrored_column(std::int32_t raw) noexcept {
  // XOR with 15 maps 8..15 onto 7..0, e.g. 9 becomes 6, while 0..7 stay unchanged.
  return raw > 7 ? raw ^ 15 : raw;
}

[[nodiscard]] constexpr std::int32_t edge(std::int32_t raw) noexcept {
  // Equals mirrored_column(raw) * 4: for raw 9, 36 ^ 0x3C is 24, which is 6 * 4.
  return raw > 7 ? (raw * 4) ^ 0x3C : raw * 4;
}

[[nodiscard]] std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  // The source's bit 0 is XORed with its half bit: source 5 (raw 1, bit 0 set) gives 2, so towards
  // destination 0 the base is -12, and lane 0 in half 0 adds 1, giving -11.
  const std::int32_t source_mux =
      mirrored_column(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
  // The base is a multiple of 6 and the lane step adds only 1, 2, 4 or 5, so the displacement is
  // never 0.
  const std::int32_t base = (mirrored_column(destination_raw) - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) return destination_half == destination_lane ? base + 1 : base + 5;
  return destination_half == static_cast<std::int32_t>(destination & 1) ? base + 2 : base + 4;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  // Since the displacement is never 0 this splits by sign, e.g. source 5 to destination 0 gives 2.
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (static_cast<std::int32_t>((source >> 6) & 0x1F) -
                                    static_cast<std::int32_t>((destination >> 6) & 0x1F)) *
                                   2;
  // The sum can be negative; multicast shifts its start cycle so the smallest value becomes zero.
  return crossing + edge(source_raw) + turn - edge(destination_raw) + group_delta +
         std::abs(displacement) - 34;
}

std::uint32_t instruction_advance(std::uint32_t instruction) noexcept {
  // Each family stores its length minus one, so the advance is the field plus one; words of any
  // other family take no cycles.
  switch (instruction_family(instruction)) {
    case InstructionFamily::PlainDelay: return (instruction & 0x7FFFF) + 1;
    case InstructionFamily::PicDelay: return ((instruction >> 19) & 0x7F) + 1;
    case InstructionFamily::XpicDelay: return ((instruction >> 14) & 0xFFF) + 1;
    case InstructionFamily::ContinuedSend:
      // The continued-send count is split: bits 21 to 26 give its low six bits, bits 14 to 19 its
      // high six bits.
      return (((instruction >> 21) & 0x3F) | (((instruction >> 14) & 0x3F) << 6)) + 1;
    case InstructionFamily::Send: return ((instruction >> 21) & 0x3F) + 1;
    case InstructionFamily::Other: return 0;
  }
  return 0;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance) {
  // Zero is rejected because advance - 1 would wrap to 0xFFFFFFFF.
  if (advance == 0) return schedule_error("zero event advance");
  const std::uint32_t immediate = advance - 1;
  switch (instruction_family(instruction)) {
    case InstructionFamily::PlainDelay:
      if (immediate > 0x7FFFF) return schedule_error("delay advance overflow");
      // Only the immediate field is replaced: advance 5 stores 4 and leaves the other bits as they
      // were.
      instruction = (instruction & ~0x7FFFFu) | immediate;
      return {};
    case InstructionFamily::PicDelay:
      if (immediate > 0x7F) return schedule_error("PIC delay advance overflow");
      instruction = (instruction & ~0x03F80000u) | (immediate << 19);
      return {};
    case InstructionFamily::XpicDelay:
      if (immediate > 0xFFF) return schedule_error("XPIC delay advance overflow");
      instruction = (instruction & ~0x03FFC000u) | (immediate << 14);
      return {};
    case InstructionFamily::ContinuedSend:
    case InstructionFamily::Send:
    case InstructionFamily::Other: break;
  }
  // Send and other words have no adjustable delay field.
  return schedule_error("first scheduled event is not a delay");
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t cycles = 0;
  for (std::uint32_t word : row) {
    const auto next = checked_add_u32(cycles, instruction_advance(word));
    // The horizon must fit 32 bits; the first word that would wrap the sum fails the whole row.
    if (!next) return schedule_error("plan event horizon overflow");
    cycles = *next;
  }
  return cycles;
}

}  // namespace orvik::exchange
