#pragma once
// Turns instruction words back into their fields: every word the encoders
// and builders produce decodes to the operands it was built from. Exchange
// words are classified by the same family masks the cycle accounting uses,
// so a decoded delay or send always agrees with instruction_advance.

#include <cstdint>

#include "orvik/support/tagged.hpp"

namespace orvik::exchange {

struct Instruction {
  struct SetZi {
    std::uint8_t reg;
    std::uint32_t immediate;
    ORVIK_FIELDS(SetZi, reg, immediate)
  };
  struct Load32 {
    std::uint8_t destination;
    std::uint8_t base;
    std::uint8_t delta;
    std::uint16_t word_offset;
    ORVIK_FIELDS(Load32, destination, base, delta, word_offset)
  };
  struct Store32 {
    std::uint8_t source;
    std::uint8_t base;
    std::uint8_t delta;
    std::uint16_t word_offset;
    ORVIK_FIELDS(Store32, source, base, delta, word_offset)
  };
  struct AddImmediate {
    std::uint8_t destination;
    std::uint8_t source;
    std::int32_t immediate;
    ORVIK_FIELDS(AddImmediate, destination, source, immediate)
  };
  struct ShiftLeft {
    std::uint8_t destination;
    std::uint8_t source;
    std::uint16_t immediate;
    ORVIK_FIELDS(ShiftLeft, destination, source, immediate)
  };
  // Branch and call targets are byte addresses.
  struct BranchIfZero {
    std::uint8_t reg;
    std::uint32_t target_address;
    ORVIK_FIELDS(BranchIfZero, reg, target_address)
  };
  struct Call {
    std::uint8_t return_register;
    std::uint32_t target_address;
    ORVIK_FIELDS(Call, return_register, target_address)
  };
  struct Branch {
    std::uint8_t reg;
    ORVIK_FIELDS(Branch, reg)
  };
  struct PutSpecial {
    std::uint8_t special;
    std::uint8_t reg;
    ORVIK_FIELDS(PutSpecial, special, reg)
  };
  // Takes `cycles` + 1 cycles.
  struct Delay {
    std::uint32_t cycles;
    ORVIK_FIELDS(Delay, cycles)
  };
  // Takes `a` + 1 cycles; incoming data is stored at word address `c`.
  struct PicDelay {
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t c;
    ORVIK_FIELDS(PicDelay, a, b, c)
  };
  // Takes `a` + 1 cycles; points the incoming multiplexer at selector `c`.
  struct XpicDelay {
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t c;
    ORVIK_FIELDS(XpicDelay, a, b, c)
  };
  // Sends `count_minus_one` + 1 words from word address `base_word`.
  struct Send {
    std::uint32_t count_minus_one;
    std::uint32_t direction;
    std::uint32_t base_word;
    ORVIK_FIELDS(Send, count_minus_one, direction, base_word)
  };
  // Continues a send with `count_minus_one` + 1 more words.
  struct ContinuedSend {
    std::uint32_t count_minus_one;
    std::uint32_t direction;
    std::uint32_t base_word;
    ORVIK_FIELDS(ContinuedSend, count_minus_one, direction, base_word)
  };
  // Any word no encoder produces: row entries, the inactive-row words, the
  // zero padding of plan rows.
  struct Other {
    std::uint32_t word;
    ORVIK_FIELDS(Other, word)
  };
  ORVIK_TAGGED(Instruction, SetZi, Load32, Store32, AddImmediate, ShiftLeft, BranchIfZero, Call,
               Branch, PutSpecial, Delay, PicDelay, XpicDelay, Send, ContinuedSend, Other)
};

[[nodiscard]] Instruction decode_instruction(std::uint32_t word) noexcept;

}  // namespace orvik::exchange
