#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <random>
#include <string_view>
#include <vector>

#include "exchange/decoder.hpp"
#include "orvik/exchange.hpp"

namespace orvik::exchange {
namespace {

using Encoded = std::expected<std::uint32_t, ExchangeError>;

struct WordCase {
  const char* name;
  Encoded actual;
  std::uint32_t expected;
};

TEST(Encoding, WorkedWords) {
  const std::vector<WordCase> cases = {
      {"send at every limit", encode_send(63, 7, 0x3FFFF), 0x7FFFFFFF},
      {"setzi largest immediate", encode_setzi_m(3, 0xFFFFF), 0x193FFFFF},
      {"add minus one", encode_add_m_immediate(2, 5, -1), 0x2252FFFF},
      {"ld32", encode_ld32_m_immediate(2, 1, 3, 0xFFF), 0x01123FFF},
      {"st32", encode_st32_m_immediate(2, 1, 3, 0xFFF), 0x4F123FFF},
      {"shl", encode_shl_m_immediate(4, 4, 12), 0x4244A00C},
      {"brz furthest target", encode_brz_m_immediate(7, 0x1FFFFC), 0x1377FFFF},
      {"call", encode_call_m_immediate(10, 0x1000), 0x18A00400},
      {"put special", encode_put_special_m(6, 4), 0x43408006},
      {"br", encode_br_m(10), EXCHANGE_ROW_RETURN},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.actual.has_value()) << c.name << ": " << c.actual.error();
    EXPECT_EQ(*c.actual, c.expected) << c.name;
  }
}

TEST(Encoding, UncheckedBuilders) {
  EXPECT_EQ(send_off(4095, 3, 0), 0x77EFC003u);
  EXPECT_EQ(br_m(10), EXCHANGE_ROW_RETURN);
  EXPECT_EQ(delay(0), 0x40A00000u);
  EXPECT_EQ(delay_xpic(112, 0, 0), 0x641C0000u);
  EXPECT_EQ(delay_xpic(0, 0, 1600), 0x64000640u);
  EXPECT_EQ(delay_pic(50, 0, 0), 0x61900000u);
  // Out-of-range operands are masked, never spilled into neighbouring fields.
  EXPECT_EQ(delay(0xFFFFFFFF), 0x40A7FFFFu);
  EXPECT_EQ(delay_pic(0xFFFFFFFF, 0, 0), 0x63F80000u);
  EXPECT_EQ(delay_xpic(0, 0, 0xFFFFFFFF), 0x64001FFFu);
}

struct ErrorCase {
  const char* name;
  Encoded actual;
  std::string_view message;
};

TEST(Encoding, OperandsOutsideTheirFieldsAreRefused) {
  const std::vector<ErrorCase> cases = {
      {"send count", encode_send(64, 1, 0), "send instruction operand"},
      {"send direction", encode_send(0, 8, 0), "send instruction operand"},
      {"send base", encode_send(0, 1, 0x40000), "send instruction operand"},
      {"setzi immediate", encode_setzi_m(3, 0x100000), "setzi operand"},
      {"setzi register", encode_setzi_m(16, 0), "setzi operand"},
      {"add immediate before register", encode_add_m_immediate(16, 5, 32768),
       "add immediate operand"},
      {"add low immediate", encode_add_m_immediate(1, 5, -32769), "add immediate operand"},
      {"add register", encode_add_m_immediate(16, 5, 1), "add register operand"},
      {"add source register", encode_add_m_immediate(1, 16, 1), "add register operand"},
      {"ld32 offset", encode_ld32_m_immediate(2, 1, 3, 0x1000), "ld32 operand"},
      {"ld32 delta", encode_ld32_m_immediate(2, 1, 16, 0), "ld32 operand"},
      {"st32 offset", encode_st32_m_immediate(2, 1, 3, 0x1000), "st32 operand"},
      {"st32 base", encode_st32_m_immediate(2, 16, 3, 0), "st32 operand"},
      {"shl immediate", encode_shl_m_immediate(4, 4, 0x1000), "shift-left operand"},
      {"shl register", encode_shl_m_immediate(16, 4, 1), "shift-left operand"},
      {"brz beyond range", encode_brz_m_immediate(7, 0x200000), "brz operand"},
      {"brz unaligned", encode_brz_m_immediate(7, 0x1002), "brz operand"},
      {"brz register", encode_brz_m_immediate(16, 0), "brz operand"},
      {"call unaligned", encode_call_m_immediate(10, 0x1002), "call operand"},
      {"call register", encode_call_m_immediate(16, 0x1000), "call operand"},
      {"br register", encode_br_m(16), "branch register"},
      {"put register", encode_put_special_m(6, 16), "put source register"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.actual.has_value()) << c.name;
    EXPECT_EQ(c.actual.error(), ExchangeError{ExchangeError::Schedule{c.message}}) << c.name;
  }
}

TEST(Encoding, FamiliesAreTestedInOrder) {
  EXPECT_EQ(instruction_family(delay(5)), InstructionFamily::PlainDelay);
  EXPECT_EQ(instruction_family(delay_pic(5, 1, 7)), InstructionFamily::PicDelay);
  EXPECT_EQ(instruction_family(delay_xpic(5, 1, 7)), InstructionFamily::XpicDelay);
  EXPECT_EQ(instruction_family(send_off(4095, 7, 0x7FF)), InstructionFamily::ContinuedSend);
  EXPECT_EQ(instruction_family(*encode_send(63, 7, 0x3FFFF)), InstructionFamily::Send);
  for (std::uint32_t word :
       {EXCHANGE_ROW_ENTRY, EXCHANGE_ROW_RETURN, SANS_INACTIVE_INSTRUCTION, 0u, 0x41800001u}) {
    EXPECT_EQ(instruction_family(word), InstructionFamily::Other) << std::hex << word;
  }
}

// Encodes random operands within their fields and decodes them again.
TEST(Encoding, RoundTripsRandomOperands) {
  using namespace testing;
  std::mt19937 random(20261213);
  auto below = [&](std::uint32_t limit) {
    return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(random);
  };
  for (int i = 0; i < 2000; ++i) {
    const auto r1 = static_cast<std::uint8_t>(below(16));
    const auto r2 = static_cast<std::uint8_t>(below(16));
    const auto r3 = static_cast<std::uint8_t>(below(16));

    const auto offset = static_cast<std::uint16_t>(below(0x1000));
    const auto ld = decode_two_register(*encode_ld32_m_immediate(r1, r2, r3, offset));
    EXPECT_EQ(ld.opcode, 0x01000000u);
    EXPECT_EQ(ld.high, r2);
    EXPECT_EQ(ld.low, r1);
    EXPECT_EQ(ld.rest, (std::uint32_t{r3} << 12) | offset);
    const auto st = decode_two_register(*encode_st32_m_immediate(r1, r2, r3, offset));
    EXPECT_EQ(st.opcode, 0x4F000000u);
    EXPECT_EQ(st.high, r2);
    EXPECT_EQ(st.low, r1);
    EXPECT_EQ(st.rest, (std::uint32_t{r3} << 12) | offset);

    const auto signed_immediate = static_cast<std::int32_t>(below(65536)) - 32768;
    const auto add = decode_two_register(*encode_add_m_immediate(r1, r2, signed_immediate));
    EXPECT_EQ(add.opcode, 0x22000000u);
    EXPECT_EQ(add.high, r2);
    EXPECT_EQ(add.low, r1);
    EXPECT_EQ(static_cast<std::int16_t>(add.rest), signed_immediate);

    const auto shift = static_cast<std::uint16_t>(below(0x1000));
    const auto shl = decode_two_register(*encode_shl_m_immediate(r1, r2, shift));
    EXPECT_EQ(shl.opcode, 0x42000000u);
    EXPECT_EQ(shl.high, r2);
    EXPECT_EQ(shl.low, r1);
    EXPECT_EQ(shl.rest, 0xA000u | shift);

    const std::uint32_t immediate = below(0x100000);
    const auto setzi = decode_register_immediate(*encode_setzi_m(r1, immediate));
    EXPECT_EQ(setzi.opcode, 0x19000000u);
    EXPECT_EQ(setzi.reg, r1);
    EXPECT_EQ(setzi.immediate, immediate);

    const std::uint32_t target = below(0x80000) * 4;
    const auto brz = decode_register_immediate(*encode_brz_m_immediate(r1, target));
    EXPECT_EQ(brz.opcode, 0x13000000u);
    EXPECT_EQ(brz.reg, r1);
    EXPECT_EQ(brz.immediate * 4, target);
    const auto call = decode_register_immediate(*encode_call_m_immediate(r1, target));
    EXPECT_EQ(call.opcode, 0x18000000u);
    EXPECT_EQ(call.reg, r1);
    EXPECT_EQ(call.immediate * 4, target);

    const std::uint32_t count = below(64), direction = below(8), base = below(0x40000);
    const auto send = decode_send(*encode_send(count, direction, base));
    EXPECT_EQ(send.count_minus_one, count);
    EXPECT_EQ(send.direction, direction);
    EXPECT_EQ(send.base_word, base);

    const std::uint32_t long_count = below(4096), short_base = below(0x800);
    const auto off = decode_send_off(send_off(long_count, direction, short_base));
    EXPECT_EQ(off.count_minus_one, long_count);
    EXPECT_EQ(off.direction, direction);
    EXPECT_EQ(off.base_word, short_base);

    const std::uint32_t cycles = below(0x80000);
    EXPECT_EQ(decode_delay(delay(cycles)), cycles);
    const std::uint32_t a = below(0x80), b = below(2), c = below(0x40000);
    const auto pic = decode_delay_pic(delay_pic(a, b, c));
    EXPECT_EQ(pic.a, a);
    EXPECT_EQ(pic.b, b);
    EXPECT_EQ(pic.c, c);
    const std::uint32_t xa = below(0x1000), xc = below(0x2000);
    const auto xpic = decode_delay_xpic(delay_xpic(xa, b, xc));
    EXPECT_EQ(xpic.a, xa);
    EXPECT_EQ(xpic.b, b);
    EXPECT_EQ(xpic.c, xc);
  }
}

}  // namespace
}  // namespace orvik::exchange
