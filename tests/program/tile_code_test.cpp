/*
 * Checks the words TileCode appends for each instruction helper. It also checks that helpers
 * refusing an operand append nothing and return a schedule error, and how the address after the
 * generated code is computed and bounded. Both tables run each case on a TileCode that already
 * holds one marker word. The comparisons therefore also show that helpers append after existing
 * words rather than replacing them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "orvik/codegen/code.hpp"
#include "orvik/exchange.hpp"

namespace orvik::codegen {
namespace {

using Words = std::vector<std::uint32_t>;
using exchange::ExchangeError;

// Builds the error a refused operand is expected to produce: the message wrapped as a schedule
// exchange error, so a refusal compares equal only when its message text also matches.
CodegenError operand(std::string_view message) {
  return ExchangeError{ExchangeError::Schedule{message}};
}

// One append case: a label for failure output, the helper call to make on the code, and the words
// it must add after the marker word.
struct AppendCase {
  const char* name;
  std::function<std::expected<void, CodegenError>(TileCode&)> append;
  Words words;
};

// Large values are split across several words: setzi takes one word up to 0xFFFFF and three from
// 0x100000. add_unsigned(0, 0x10000) becomes 0x7FFF + 0x7FFF + 2 in three words, an exact multiple
// of 0x7FFF needs no remainder word, and adding zero emits nothing.
TEST(TileCode, AppendsTheWorkedWords) {
  const std::vector<AppendCase> cases = {
      {"setzi fits", [](TileCode& c) { return c.setzi(3, 0xFFFFF); }, {0x193FFFFF}},
      {"setzi needs three words",
       [](TileCode& c) { return c.setzi(3, 0x100000); },
       {0x19300100, 0x4233A00C, 0x22330000}},
      {"setzi largest",
       [](TileCode& c) { return c.setzi(0, 0xFFFFFFFF); },
       {0x190FFFFF, 0x4200A00C, 0x22000FFF}},
      {"add nothing", [](TileCode& c) { return c.add_unsigned(0, 0); }, {}},
      {"add in steps",
       [](TileCode& c) { return c.add_unsigned(0, 0x10000); },
       {0x22007FFF, 0x22007FFF, 0x22000002}},
      {"add exact steps",
       [](TileCode& c) { return c.add_unsigned(5, 2 * 0x7FFF); },
       {0x22557FFF, 0x22557FFF}},
      {"jump near",
       [](TileCode& c) { return c.jump(0x52000); },
       {*exchange::encode_setzi_m(0, 0x52000), 0x43000000}},
      {"jump far",
       [](TileCode& c) { return c.jump(0x200000); },
       {0x19000200, 0x4200A00C, 0x22000000, 0x43000000}},
      {"instruction", [](TileCode& c) { return c.instruction(0xDEADBEEF); }, {0xDEADBEEF}},
      {"ld32", [](TileCode& c) { return c.ld32(2, 1, 3, 0xFFF); }, {0x01123FFF}},
      {"st32", [](TileCode& c) { return c.st32(2, 1, 3, 0xFFF); }, {0x4F123FFF}},
      {"add immediate", [](TileCode& c) { return c.add_immediate(2, 5, -1); }, {0x2252FFFF}},
      {"put special", [](TileCode& c) { return c.put_special(6, 4); }, {0x43408006}},
      {"call", [](TileCode& c) { return c.call(0x1000, 10); }, {0x18A00400}},
      {"brz", [](TileCode& c) { return c.brz(7, 0x1FFFFC); }, {0x1377FFFF}},
  };
  for (const auto& c : cases) {
    TileCode code;
    code.words = {0x11111111};
    const auto result = c.append(code);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    Words expected = {0x11111111};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(code.words, expected) << c.name;
  }
}

struct RefusalCase {
  const char* name;
  std::function<std::expected<void, CodegenError>(TileCode&)> append;
  std::string_view message;
};

// Each refusal must return exactly the expected message and leave the marker as the only word.
// This holds even for multi-word sequences such as the long setzi and add_unsigned, so their
// operand checks must come before any word is written.
TEST(TileCode, RefusedCallsAppendNothing) {
  const std::vector<RefusalCase> cases = {
      {"call unaligned", [](TileCode& c) { return c.call(0x1002, 10); }, "call operand"},
      {"call out of range", [](TileCode& c) { return c.call(0x200000, 10); }, "call operand"},
      {"brz register", [](TileCode& c) { return c.brz(16, 0x1000); }, "brz operand"},
      {"setzi register", [](TileCode& c) { return c.setzi(16, 1); }, "setzi operand"},
      {"long setzi register", [](TileCode& c) { return c.setzi(16, 0x100000); }, "setzi operand"},
      {"ld32 offset", [](TileCode& c) { return c.ld32(2, 11, 15, 0x1000); }, "ld32 operand"},
      {"st32 register", [](TileCode& c) { return c.st32(16, 11, 15, 1); }, "st32 operand"},
      {"add immediate", [](TileCode& c) { return c.add_immediate(0, 0, 0x8000); },
       "add immediate operand"},
      {"add register", [](TileCode& c) { return c.add_immediate(16, 0, 1); },
       "add register operand"},
      {"add unsigned register", [](TileCode& c) { return c.add_unsigned(16, 0x10000); },
       "add register operand"},
      {"put register", [](TileCode& c) { return c.put_special(167, 16); }, "put source register"},
  };
  for (const auto& c : cases) {
    TileCode code;
    code.words = {0x11111111};
    EXPECT_EQ(c.append(code), std::unexpected(operand(c.message))) << c.name;
    EXPECT_EQ(code.words, Words{0x11111111}) << c.name;
  }
}

// address(base) is base plus four bytes per word already held. From 0x52000, 5 words give 0x52014,
// and from 0xFFFFFFE8 they give exactly 0xFFFFFFFC. From 0xFFFFFFEC the sum reaches 2^32 and is
// refused as an overflow.
TEST(TileCode, AddressOfTheNextWord) {
  TileCode code;
  EXPECT_EQ(code.address(0x52000), 0x52000u);
  code.words.assign(5, 0);
  EXPECT_EQ(code.address(0x52000), 0x52014u);
  EXPECT_EQ(code.address(0xFFFFFFE8), 0xFFFFFFFCu);
  EXPECT_FALSE(code.address(0xFFFFFFEC));
  EXPECT_EQ(code.address(0xFFFFFFF0), std::unexpected(invalid("generated code address overflow")));
}

// The second argument is a word count: 0x3FFFFFFF words end at byte 0xFFFFFFFC, and 0x40000000
// words would need 2^32 bytes, a size overflow. A count of 2^32 is refused with its own message
// because the count itself does not fit in 32 bits.
TEST(TileCode, AddressLimits) {
  EXPECT_EQ(code_address_after(0, 0x3FFFFFFF), 0xFFFFFFFCu);
  EXPECT_EQ(code_address_after(0, 0x40000000),
            std::unexpected(invalid("generated code size overflow")));
  EXPECT_EQ(code_address_after(0, std::size_t{1} << 32),
            std::unexpected(invalid("generated code exceeds u32")));
}

}  // namespace
}  // namespace orvik::codegen
