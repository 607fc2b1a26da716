/*
 * Checks decode_instruction, which turns a 32-bit instruction word into an Instruction variant
 * with its fields. Random operands within each field are encoded and must decode back to the same
 * fields. Random words in each exchange family must decode to fields whose cycle count matches
 * instruction_advance. Fixed words, including ones outside every known format, must decode to
 * named instructions or to Other holding the word.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "orvik/exchange.hpp"

namespace orvik::exchange {
namespace {

using I = Instruction;

// Encodes random operands within their fields and decodes them again.
TEST(Decode, RoundTripsEveryEncoderOverRandomOperands) {
  // A fixed seed makes each run draw the same operands, so a failure can be replayed; below(limit)
  // draws from 0 to limit − 1.
  std::mt19937 random(20261213);
  auto below = [&](std::uint32_t limit) {
    return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(random);
  };
  for (int i = 0; i < 2000; ++i) {
    const auto r1 = static_cast<std::uint8_t>(below(16));
    const auto r2 = static_cast<std::uint8_t>(below(16));
    const auto r3 = static_cast<std::uint8_t>(below(16));
    // Every operand is drawn within its encoder's field, so the encoder results are dereferenced
    // without a check; branch and call targets are multiples of 4.
    const auto offset = static_cast<std::uint16_t>(below(0x1000));
    // Signed immediates cover −32,768 to 32,767.
    const auto signed_immediate = static_cast<std::int32_t>(below(65536)) - 32768;
    const auto shift = static_cast<std::uint16_t>(below(0x1000));
    const std::uint32_t immediate = below(0x100000);
    const std::uint32_t target = below(0x80000) * 4;
    const auto special = static_cast<std::uint8_t>(below(256));
    const std::uint32_t count = below(64), direction = below(8), base = below(0x40000);
    const std::uint32_t long_count = below(4096), short_base = below(0x800);
    const std::uint32_t cycles = below(0x80000);
    const std::uint32_t a = below(0x80), b = below(2), c = below(0x40000);
    const std::uint32_t xa = below(0x1000), xc = below(0x2000);

    // send_off, delay and the two delay forms return words directly, and their operands come from
    // the same bounded draws.
    const std::vector<std::pair<std::uint32_t, Instruction>> cases = {
        {*encode_ld32_m_immediate(r1, r2, r3, offset), I::Load32{r1, r2, r3, offset}},
        {*encode_st32_m_immediate(r1, r2, r3, offset), I::Store32{r1, r2, r3, offset}},
        {*encode_add_m_immediate(r1, r2, signed_immediate),
         I::AddImmediate{r1, r2, signed_immediate}},
        {*encode_shl_m_immediate(r1, r2, shift), I::ShiftLeft{r1, r2, shift}},
        {*encode_setzi_m(r1, immediate), I::SetZi{r1, immediate}},
        {*encode_brz_m_immediate(r1, target), I::BranchIfZero{r1, target}},
        {*encode_call_m_immediate(r1, target), I::Call{r1, target}},
        {*encode_br_m(r1), I::Branch{r1}},
        {*encode_put_special_m(special, r1), I::PutSpecial{special, r1}},
        {*encode_send(count, direction, base), I::Send{count, direction, base}},
        {send_off(long_count, direction, short_base),
         I::ContinuedSend{long_count, direction, short_base}},
        {delay(cycles), I::Delay{cycles}},
        {delay_pic(a, b, c), I::PicDelay{a, b, c}},
        {delay_xpic(xa, b, xc), I::XpicDelay{xa, b, xc}},
    };
    for (const auto& [word, fields] : cases) {
      ASSERT_EQ(decode_instruction(word), fields) << std::hex << word;
    }
  }
}

// A decoded exchange word takes the cycles the schedule accounting gives it.
TEST(Decode, ExchangeFieldsAgreeWithTheirAdvance) {
  struct Family {
    std::uint32_t pattern;
    std::uint32_t mask;
  };
  const std::vector<Family> families = {{PLAIN_DELAY_PATTERN, PLAIN_DELAY_MASK},
                                        {PIC_DELAY_PATTERN, PIC_DELAY_MASK},
                                        {XPIC_DELAY_PATTERN, XPIC_DELAY_MASK},
                                        {CONTINUED_SEND_PATTERN, CONTINUED_SEND_MASK},
                                        {SEND_PATTERN, SEND_MASK}};
  std::mt19937 random(7);
  for (const Family& family : families) {
    for (int i = 0; i < 500; ++i) {
      // The masked bits take the family's pattern and all other bits are random, so every word
      // belongs to that family.
      const std::uint32_t word = family.pattern | (random() & ~family.mask);
      const Instruction decoded = decode_instruction(word);
      std::uint32_t advance = 0;
      // The expected advance is the decoded cycle or count field plus one, so the decoder and the
      // schedule accounting must read the same bits.
      if (const auto* d = decoded.get_if<I::Delay>()) advance = d->cycles + 1;
      if (const auto* d = decoded.get_if<I::PicDelay>()) advance = d->a + 1;
      if (const auto* d = decoded.get_if<I::XpicDelay>()) advance = d->a + 1;
      if (const auto* d = decoded.get_if<I::Send>()) advance = d->count_minus_one + 1;
      if (const auto* d = decoded.get_if<I::ContinuedSend>()) advance = d->count_minus_one + 1;
      ASSERT_EQ(advance, instruction_advance(word)) << std::hex << word;
    }
  }
}

TEST(Decode, NamedAndForeignWords) {
  // EXCHANGE_ROW_RETURN decodes as a branch on register 10; the other named and foreign words,
  // including zero, must come back as Other with the word unchanged.
  const std::vector<std::pair<std::uint32_t, Instruction>> cases = {
      {EXCHANGE_ROW_RETURN, I::Branch{10}},
      {EXCHANGE_ROW_ENTRY, I::Other{EXCHANGE_ROW_ENTRY}},
      {SANS_INACTIVE_INSTRUCTION, I::Other{SANS_INACTIVE_INSTRUCTION}},
      {0x41800001, I::Other{0x41800001}},
      {0, I::Other{0}},
      // Bits outside every field of the supervisor formats.
      {0x42440000, I::Other{0x42440000}},
      {0x13780000, I::Other{0x13780000}},
      {0x18A80000, I::Other{0x18A80000}},
      {0x43A00001, I::Other{0x43A00001}},
      {0x43404006, I::Other{0x43404006}},
  };
  for (const auto& [word, fields] : cases) {
    EXPECT_EQ(decode_instruction(word), fields) << std::hex << word;
  }
  // to_text prints the variant name with each of its fields named.
  EXPECT_EQ(to_text(decode_instruction(delay_xpic(112, 0, 5))), "XpicDelay { a: 112, b: 0, c: 5 }");
}

}  // namespace
}  // namespace orvik::exchange
