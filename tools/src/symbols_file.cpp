/*
 * Parses a JSON object mapping routine symbols to code addresses into a SymbolTable, rejecting the
 * whole table at the first bad entry. read_symbols reads the file whole and passes its text to
 * parse_symbols with the path as the source, which prefixes every error message. Each address must
 * fit in 32 bits and be a multiple of 4.
 */
#include "symbols_file.hpp"
#include "text.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvik::tool {
namespace {

// A 32-bit address from a number or a "0x..." string.
std::optional<std::uint32_t> address_of(const nlohmann::json& value) {
  // Negative and fractional JSON numbers are not unsigned, so they fall through to the string test
  // and are rejected.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // At least one character must follow the prefix, so a bare "0x" is rejected.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::uint32_t address = 0;
  const auto [end, error] =
      std::from_chars(text.data() + 2, text.data() + text.size(), address, 16);
  // from_chars reports out-of-range values such as "0x100000000". The end check rejects trailing
  // text such as "0x10g".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return address;
}

}  // namespace

std::expected<codegen::SymbolTable, ToolError> parse_symbols(std::string_view text,
                                                             std::string_view source) {
  const auto fail = [&](const std::string& what) {
    return std::unexpected(ToolError{std::string(source) + ": " + what});
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(std::string("invalid JSON: ") + error.what());
  }
  if (!document.is_object()) return fail("a symbol table is an object from symbol to address");
  codegen::SymbolTable symbols;
  for (const auto& [symbol, value] : document.items()) {
    const auto address = address_of(value);
    if (!address) {
      return fail("the address of \"" + symbol +
                  "\" must be a 32-bit number or a \"0x...\" string, not " + value.dump());
    }
    // Example: 0x4F08C passes because C is 12, while 0x4F08E leaves a remainder of 2 and fails.
    if (*address % 4 != 0) {
      return fail("the address of \"" + symbol + "\" is not a multiple of 4");
    }
    symbols.emplace(symbol, *address);
  }
  return symbols;
}

std::expected<codegen::SymbolTable, ToolError> read_symbols(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  return parse_symbols(*text, path.string());
}

}  // namespace orvik::tool
