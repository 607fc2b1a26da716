#pragma once
// Small text helpers every command shares: hexadecimal numbers as the
// listings print them, files read whole, and failures as ToolErrors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "tool_error.hpp"

namespace orvik::tool {

// "0x4F08C": upper-case digits, no padding.
[[nodiscard]] std::string hex(std::uint64_t value);

// The whole file, or a ToolError naming it.
[[nodiscard]] std::expected<std::string, ToolError> read_text(const std::filesystem::path& path);

[[nodiscard]] inline std::unexpected<ToolError> fail(std::string message) {
  return std::unexpected(ToolError{std::move(message)});
}

}  // namespace orvik::tool
