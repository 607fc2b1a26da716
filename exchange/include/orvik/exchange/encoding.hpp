#pragma once
// Supervisor instruction words. The `encode_*` functions check every operand
// against its field; the plain builders only shift and mask, so their callers
// keep operands within the field widths.

#include <cstdint>
#include <expected>
#include <iosfwd>

#include "orvik/exchange/error.hpp"

namespace orvik::exchange {

// The first word of every executable exchange row and plan row.
inline constexpr std::uint32_t EXCHANGE_ROW_ENTRY = 0x41800003;
// Returns from an exchange row through register 10 (equal to br_m(10)).
inline constexpr std::uint32_t EXCHANGE_ROW_RETURN = 0x43A00000;
// The first word of the row of a tile that takes no part in an exchange.
inline constexpr std::uint32_t SANS_INACTIVE_INSTRUCTION = 0x40C00000;

// Instruction families, tested in declaration order: a word belongs to the
// first family whose mask and pattern match it.
enum class InstructionFamily : std::uint8_t {
  PlainDelay,
  PicDelay,
  XpicDelay,
  ContinuedSend,
  Send,
  Other
};
std::ostream& operator<<(std::ostream& os, InstructionFamily family);

inline constexpr std::uint32_t PLAIN_DELAY_MASK = 0xFFF80000;
inline constexpr std::uint32_t PLAIN_DELAY_PATTERN = 0x40A00000;
inline constexpr std::uint32_t PIC_DELAY_MASK = 0xFC000000;
inline constexpr std::uint32_t PIC_DELAY_PATTERN = 0x60000000;
inline constexpr std::uint32_t XPIC_DELAY_MASK = 0xFC000000;
inline constexpr std::uint32_t XPIC_DELAY_PATTERN = 0x64000000;
inline constexpr std::uint32_t CONTINUED_SEND_MASK = 0xF8000000;
inline constexpr std::uint32_t CONTINUED_SEND_PATTERN = 0x70000000;
inline constexpr std::uint32_t SEND_MASK = 0xF8000000;
inline constexpr std::uint32_t SEND_PATTERN = 0x78000000;

[[nodiscard]] constexpr InstructionFamily instruction_family(std::uint32_t word) noexcept {
  if ((word & PLAIN_DELAY_MASK) == PLAIN_DELAY_PATTERN) return InstructionFamily::PlainDelay;
  if ((word & PIC_DELAY_MASK) == PIC_DELAY_PATTERN) return InstructionFamily::PicDelay;
  if ((word & XPIC_DELAY_MASK) == XPIC_DELAY_PATTERN) return InstructionFamily::XpicDelay;
  if ((word & CONTINUED_SEND_MASK) == CONTINUED_SEND_PATTERN) {
    return InstructionFamily::ContinuedSend;
  }
  if ((word & SEND_MASK) == SEND_PATTERN) return InstructionFamily::Send;
  return InstructionFamily::Other;
}

// Unchecked builders.

[[nodiscard]] constexpr std::uint32_t br_m(std::uint8_t reg) noexcept {
  return 0x43000000u | (std::uint32_t{reg} << 20);
}

[[nodiscard]] constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) noexcept {
  return 0x19000000u | (std::uint32_t{reg} << 20) | immediate;
}

// A plain delay of `cycles` + 1 cycles.
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) noexcept {
  return 0x40A00000u | (cycles & 0x7FFFFu);
}

// A delay of `a` + 1 cycles that stores incoming data at word address `c`.
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b,
                                                std::uint32_t c) noexcept {
  return 0x60000000u | ((a << 19) & 0x03F80000u) | ((b << 18) & 0x40000u) | (c & 0x3FFFFu);
}

// A delay of `a` + 1 cycles that points the incoming multiplexer at `c`.
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b,
                                                 std::uint32_t c) noexcept {
  return 0x64000000u | ((a << 14) & 0x03FFC000u) | ((b << 13) & 0x2000u) | (c & 0x1FFFu);
}

// The continuation of a long send: a 12-bit count split over two fields and
// an 11-bit base word.
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one,
                                               std::uint32_t direction,
                                               std::uint32_t base_word) noexcept {
  return 0x70000000u | ((count_minus_one & 0x3Fu) << 21) |
         (((count_minus_one >> 6) & 0x3Fu) << 14) | ((base_word & 0x7FFu) << 3) | (direction & 7u);
}

static_assert(br_m(10) == EXCHANGE_ROW_RETURN);

// Checked encoders: the word, or ExchangeError::Schedule naming the encoder.

[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                                         std::uint32_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(
    std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(
    std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(
    std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_shl_m_immediate(
    std::uint8_t destination, std::uint8_t source, std::uint16_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(
    std::uint8_t reg, std::uint32_t target_address);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(
    std::uint8_t return_register, std::uint32_t target_address);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                               std::uint8_t reg);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                      std::uint32_t direction,
                                                                      std::uint32_t base_word);

}  // namespace orvik::exchange
