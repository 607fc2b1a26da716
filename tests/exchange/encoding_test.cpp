/*
 * Checks the instruction encoders against fixed words. The checked encode_* functions return
 * either a word or an ExchangeError, while plain builders such as delay, delay_pic, delay_xpic and
 * send_off return a bare word. Table-driven cases pair each call with the exact word or Schedule
 * message it must give. A last test feeds builder and encoder output back through
 * instruction_family to see which family each word is sorted into.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "orvik/exchange.hpp"

namespace orvik::exchange {
namespace {

using Encoded = std::expected<std::uint32_t, ExchangeError>;

// One encoder call whose result is already computed when the table is built, so a refused call
// only shows when the loop reaches its row.
struct WordCase {
  const char* name;
  Encoded actual;
  std::uint32_t expected;
};

// Each operand sits at the edge of its accepted range, as the refusal table below confirms: send
// takes a count up to 63, a direction up to 7 and a base up to 0x3FFFF, and add takes -1 as a
// signed immediate.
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
    // ASSERT stops at the first refused call and prints its error, so the dereference on the next
    // line only runs on a value.
    ASSERT_TRUE(c.actual.has_value()) << c.name << ": " << c.actual.error();
    EXPECT_EQ(*c.actual, c.expected) << c.name;
  }
}

// These builders do no range check and return a word directly; the first delay_xpic and delay_pic
// cases are the same words the plan tests expect in receiver rows.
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

// The cases also fix the order of checks: given both register 16 and immediate 32768, add reports
// the immediate. Registers accept 0 to 15, add immediates -32768 to 32767, brz and call targets
// must be multiples of 4, and brz stops at 0x1FFFFC.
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
    // Errors compare by value, so each message must match the text exactly.
    EXPECT_EQ(c.actual.error(), ExchangeError{ExchangeError::Schedule{c.message}}) << c.name;
  }
}

// A continued send with every field at its maximum is still told apart from a send, and the row
// entry, row return, inactive-row and zero words all land in Other.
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

}  // namespace
}  // namespace orvik::exchange
