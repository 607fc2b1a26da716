// Routine symbol tables read from JSON.
#include <gtest/gtest.h>

#include "symbols_file.hpp"

namespace orvik::tool {
namespace {

TEST(SymbolsFile, ReadsNumbersAndHexStrings) {
  // A symbol's address may be a JSON number or a 0x string; both land in the same table.
  const auto symbols = parse_symbols(R"({"a": 1024, "b": "0x5000C"})", "s.json");
  ASSERT_TRUE(symbols) << symbols.error().message;
  EXPECT_EQ(*symbols, (codegen::SymbolTable{{"a", 1024}, {"b", 0x5000C}}));
}

TEST(SymbolsFile, RefusesWhatIsNotATable) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{", "s.json: invalid JSON"},
      {"[1]", "s.json: a symbol table is an object"},
      {R"({"a": -4})", "the address of \"a\" must be a 32-bit number"},
      {R"({"a": 4294967296})", "the address of \"a\" must be a 32-bit number"},
      {R"({"a": "12"})", "the address of \"a\" must be a 32-bit number"},
      {R"({"a": "0x12g"})", "the address of \"a\" must be a 32-bit number"},
      {R"({"a": 6})", "the address of \"a\" is not a multiple of 4"},
  };
  // Each case need only contain its expected text; 4294967296 is one past the 32-bit range, a
  // string without 0x is refused, and 6 fails only on alignment.
  for (const auto& c : cases) {
    const auto symbols = parse_symbols(c.text, "s.json");
    // ASSERT stops at the first case that parses, before error() is read from a success.
    ASSERT_FALSE(symbols) << c.text;
    EXPECT_NE(symbols.error().message.find(c.message), std::string::npos)
        << symbols.error().message;
  }
}

}  // namespace
}  // namespace orvik::tool
