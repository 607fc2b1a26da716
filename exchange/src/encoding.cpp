/*
 * Encodes supervisor instructions and sends into 32-bit words, rejecting operands that do not fit
 * their fields with a Schedule error. Each encoder checks register numbers, immediates and targets
 * against their field widths, then ORs them into a fixed opcode; setzi and br hand the checked
 * operands to setzi_m and br_m. decode_supervisor reads the ld32, st32, add, shift-left, brz, call
 * and put-special layouts built here back into the same operands.
 */
#include "orvik/exchange/encoding.hpp"

#include <ostream>

namespace orvik::exchange {
namespace {

// Registers sit in four-bit fields, so only 0..15 are valid.
constexpr std::uint32_t REGISTER_COUNT = 16;
// Branch and call targets are word addresses in a 19-bit field.
constexpr std::uint32_t BRANCH_TARGET_LIMIT = 0x200000;

[[nodiscard]] constexpr bool is_register(std::uint8_t reg) noexcept { return reg < REGISTER_COUNT; }

[[nodiscard]] constexpr bool is_branch_target(std::uint32_t address) noexcept {
  // For example 0x1FFFFC passes and encodes as word address 0x7FFFF, filling the field; 0x200000
  // would need bit 19 and is refused, as is any address not a multiple of 4.
  return address % 4 == 0 && address < BRANCH_TARGET_LIMIT;
}

// Operand failures carry only the message, not the offending value.
[[nodiscard]] std::unexpected<ExchangeError> operand_error(std::string_view message) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{message}});
}

// ld32 and st32 share one layout: base in 20..23, data register in 16..19.
[[nodiscard]] constexpr std::uint32_t memory_word(std::uint32_t opcode, std::uint8_t data,
                                                  std::uint8_t base, std::uint8_t delta,
                                                  std::uint16_t word_offset) noexcept {
  // No range check here; callers check first. Example: data 3, base 5, delta 0, offset 2 gives
  // 0x01000000 | 0x500000 | 0x30000 | 2 = 0x01530002.
  return opcode | (std::uint32_t{base} << 20) | (std::uint32_t{data} << 16) |
         (std::uint32_t{delta} << 12) | word_offset;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, InstructionFamily family) {
  switch (family) {
    case InstructionFamily::PlainDelay: return os << "PlainDelay";
    case InstructionFamily::PicDelay: return os << "PicDelay";
    case InstructionFamily::XpicDelay: return os << "XpicDelay";
    case InstructionFamily::ContinuedSend: return os << "ContinuedSend";
    case InstructionFamily::Send: return os << "Send";
    case InstructionFamily::Other: return os << "Other";
  }
  // Reached only for values outside the named enumerators, which are printed by number.
  return os << "InstructionFamily(" << static_cast<int>(family) << ')';
}

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                           std::uint32_t immediate) {
  // The immediate must fit 20 bits, the field decode_supervisor reads with mask 0xFFFFF.
  if (!is_register(reg) || immediate >= 0x100000) return operand_error("setzi operand");
  return setzi_m(reg, immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset) {
  // The word offset must fit the 12-bit field at the bottom of the word.
  if (!is_register(destination) || !is_register(base) || !is_register(delta) ||
      word_offset >= 0x1000) {
    return operand_error("ld32 operand");
  }
  return memory_word(0x01000000, destination, base, delta, word_offset);
}

std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset) {
  if (!is_register(source) || !is_register(base) || !is_register(delta) || word_offset >= 0x1000) {
    return operand_error("st32 operand");
  }
  return memory_word(0x4F000000, source, base, delta, word_offset);
}

std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::int32_t immediate) {
  // The immediate is checked before the registers, so an operand that fails both reports the
  // immediate message.
  if (immediate < -32768 || immediate > 32767) return operand_error("add immediate operand");
  if (!is_register(destination) || !is_register(source)) {
    return operand_error("add register operand");
  }
  // A negative immediate is stored as its low 16 bits (two's complement).
  const std::uint32_t field = static_cast<std::uint32_t>(immediate) & 0xFFFFu;
  // Example: immediate -1 gives field 0xFFFF, which decode_supervisor casts back to int16 as -1;
  // source goes in bits 20..23 and destination in 16..19.
  return 0x22000000u | (std::uint32_t{source} << 20) | (std::uint32_t{destination} << 16) | field;
}

std::expected<std::uint32_t, ExchangeError> encode_shl_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::uint16_t immediate) {
  if (!is_register(destination) || !is_register(source) || immediate >= 0x1000) {
    return operand_error("shift-left operand");
  }
  // 0xA000 fixes bits 12..15, the pattern decode_supervisor requires before reading a shift-left.
  return 0x4200A000u | (std::uint32_t{source} << 20) | (std::uint32_t{destination} << 16) |
         immediate;
}

std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                   std::uint32_t target_address) {
  if (!is_register(reg) || !is_branch_target(target_address)) return operand_error("brz operand");
  // The target is stored as a word address: target 0x100 puts 0x40 in the low bits.
  return 0x13000000u | (std::uint32_t{reg} << 20) | (target_address / 4);
}

std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address) {
  if (!is_register(return_register) || !is_branch_target(target_address)) {
    return operand_error("call operand");
  }
  return 0x18000000u | (std::uint32_t{return_register} << 20) | (target_address / 4);
}

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (!is_register(reg)) return operand_error("branch register");
  return br_m(reg);
}

std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                 std::uint8_t reg) {
  if (!is_register(reg)) return operand_error("put source register");
  // The special number is not range-checked; as a uint8 it fills only the low byte.
  return 0x43008000u | (std::uint32_t{reg} << 20) | special;
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                        std::uint32_t direction,
                                                        std::uint32_t base_word) {
  // count_minus_one of 0..63 means 1..64 words; base_word is a word address in 18 bits. Example:
  // count_minus_one 3, direction 1, base 0x10 gives 0x78000000 | 0x600000 | 0x80 | 1 = 0x78600081.
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return operand_error("send instruction operand");
  }
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

}  // namespace orvik::exchange
