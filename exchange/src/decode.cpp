/*
 * Turns one 32-bit row word back into a structured Instruction. decode_instruction asks
 * instruction_family first: exchange delays and sends are split into their bit fields by
 * decode_exchange, and every other word goes to decode_supervisor. That function recognises a few
 * opcodes by the top byte, and anything it cannot place becomes Instruction::Other carrying the
 * raw word.
 */
#include "orvik/exchange/decode.hpp"

#include "orvik/exchange/encoding.hpp"

namespace orvik::exchange {
namespace {

[[nodiscard]] constexpr std::uint8_t nibble(std::uint32_t word, unsigned shift) noexcept {
  return static_cast<std::uint8_t>((word >> shift) & 0xFu);
}

[[nodiscard]] Instruction decode_exchange(std::uint32_t word, InstructionFamily family) noexcept {
  switch (family) {
    // The low 19 bits hold the duration field; 0x7FFFF is the largest value.
    case InstructionFamily::PlainDelay: return Instruction::Delay{word & 0x7FFFFu};
    case InstructionFamily::PicDelay:
      // Seven bits from bit 19, one flag at bit 18 and the low 18 bits, the same field
      // patch_receiver_address writes a word address into.
      return Instruction::PicDelay{(word >> 19) & 0x7Fu, (word >> 18) & 1u, word & 0x3FFFFu};
    case InstructionFamily::XpicDelay:
      // Twelve bits from bit 14, one flag at bit 13 and the low 13 bits.
      return Instruction::XpicDelay{(word >> 14) & 0xFFFu, (word >> 13) & 1u, word & 0x1FFFu};
    case InstructionFamily::ContinuedSend:
      // Bit 20 belongs to no field; the count is split over 21..26 (low six
      // bits) and 14..19 (high six bits).
      return Instruction::ContinuedSend{((word >> 21) & 0x3Fu) | (((word >> 14) & 0x3Fu) << 6),
                                        word & 7u, (word >> 3) & 0x7FFu};
    case InstructionFamily::Send:
      // Reads the layout encode_send writes: count minus one in bits 21..26, base word address in
      // bits 3..20 and direction in bits 0..2.
      return Instruction::Send{(word >> 21) & 0x3Fu, word & 7u, (word >> 3) & 0x3FFFFu};
    case InstructionFamily::Other: break;
  }
  return Instruction::Other{word};
}

// Supervisor words; bits outside every field must be clear, or the word is
// not one the encoders build.
[[nodiscard]] Instruction decode_supervisor(std::uint32_t word) noexcept {
  const std::uint8_t high = nibble(word, 20);
  const std::uint8_t low = nibble(word, 16);
  // The top byte is the opcode; the nibbles at 20 and 16 mean different registers per opcode.
  switch (word >> 24) {
    case 0x19: return Instruction::SetZi{high, word & 0xFFFFFu};
    case 0x01:
      return Instruction::Load32{low, high, nibble(word, 12),
                                 static_cast<std::uint16_t>(word & 0xFFFu)};
    case 0x4F:
      return Instruction::Store32{low, high, nibble(word, 12),
                                  static_cast<std::uint16_t>(word & 0xFFFu)};
    case 0x22:
      return Instruction::AddImmediate{low, high, static_cast<std::int16_t>(word & 0xFFFFu)};
    case 0x42:
      // Bits 12..15 must be 0xA, the fixed pattern encode_shl_m_immediate sets.
      if ((word & 0xF000u) != 0xA000u) break;
      return Instruction::ShiftLeft{low, high, static_cast<std::uint16_t>(word & 0xFFFu)};
    case 0x13:
      if ((word & 0x80000u) != 0) break;
      // Bit 19 lies outside the 19-bit target field, so a word with it set stays Other; the stored
      // word address is multiplied back to a byte address.
      return Instruction::BranchIfZero{high, (word & 0x7FFFFu) * 4};
    case 0x18:
      if ((word & 0x80000u) != 0) break;
      return Instruction::Call{high, (word & 0x7FFFFu) * 4};
    case 0x43:
      // A register branch has nothing below the register nibble, while a put-special has 0x08 in
      // bits 12..19 and the special number in the low byte.
      if ((word & 0xFFFFFu) == 0) return Instruction::Branch{high};
      if ((word & 0xFFF00u) == 0x08000u) {
        return Instruction::PutSpecial{static_cast<std::uint8_t>(word & 0xFFu), high};
      }
      break;
    default: break;
  }
  return Instruction::Other{word};
}

}  // namespace

Instruction decode_instruction(std::uint32_t word) noexcept {
  const InstructionFamily family = instruction_family(word);
  if (family != InstructionFamily::Other) return decode_exchange(word, family);
  return decode_supervisor(word);
}

}  // namespace orvik::exchange
