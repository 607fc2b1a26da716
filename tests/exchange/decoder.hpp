#pragma once
// Turns instruction words back into their fields, so that tests can check
// encoders by round trip instead of restating their shifts.

#include <cstdint>

namespace orvik::exchange::testing {

struct TwoRegisterFields {
  std::uint32_t opcode;
  std::uint32_t high;  // bits 20..23: base (ld32, st32) or source (add, shl)
  std::uint32_t low;   // bits 16..19: data register or destination
  std::uint32_t rest;  // bits 0..15
};

[[nodiscard]] constexpr TwoRegisterFields decode_two_register(std::uint32_t word) {
  return {word & 0xFF000000u, (word >> 20) & 0xFu, (word >> 16) & 0xFu, word & 0xFFFFu};
}

struct RegisterImmediateFields {
  std::uint32_t opcode;
  std::uint32_t reg;        // bits 20..23
  std::uint32_t immediate;  // bits 0..19
};

[[nodiscard]] constexpr RegisterImmediateFields decode_register_immediate(std::uint32_t word) {
  return {word & 0xFF000000u, (word >> 20) & 0xFu, word & 0xFFFFFu};
}

struct DelayFields {
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t c;
};

[[nodiscard]] constexpr std::uint32_t decode_delay(std::uint32_t word) { return word & 0x7FFFFu; }

[[nodiscard]] constexpr DelayFields decode_delay_pic(std::uint32_t word) {
  return {(word >> 19) & 0x7Fu, (word >> 18) & 1u, word & 0x3FFFFu};
}

[[nodiscard]] constexpr DelayFields decode_delay_xpic(std::uint32_t word) {
  return {(word >> 14) & 0xFFFu, (word >> 13) & 1u, word & 0x1FFFu};
}

struct SendFields {
  std::uint32_t count_minus_one;
  std::uint32_t direction;
  std::uint32_t base_word;
};

[[nodiscard]] constexpr SendFields decode_send(std::uint32_t word) {
  return {(word >> 21) & 0x3Fu, word & 7u, (word >> 3) & 0x3FFFFu};
}

[[nodiscard]] constexpr SendFields decode_send_off(std::uint32_t word) {
  return {((word >> 21) & 0x3Fu) | (((word >> 14) & 0x3Fu) << 6), word & 7u, (word >> 3) & 0x7FFu};
}

}  // namespace orvik::exchange::testing
