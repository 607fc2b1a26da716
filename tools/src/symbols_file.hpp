#pragma once
// Routine symbol tables from JSON: an object from symbol to code address,
// each address a number or a "0x..." string.

#include <expected>
#include <filesystem>
#include <string_view>

#include "orvik/codegen/program/generated.hpp"
#include "tool_error.hpp"

namespace orvik::tool {

[[nodiscard]] std::expected<codegen::SymbolTable, ToolError> parse_symbols(std::string_view text,
                                                                           std::string_view source);
[[nodiscard]] std::expected<codegen::SymbolTable, ToolError> read_symbols(
    const std::filesystem::path& path);

}  // namespace orvik::tool
