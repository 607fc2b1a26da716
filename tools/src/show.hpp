#pragma once
// `orvik show`: a readable listing of a bundle: a tile's code disassembled
// with addresses and symbol names, its steps, and the exchange rows it
// calls, decoded; or one phase's rows over all tiles; or the static
// exchange check of every phase.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>

#include "tool_error.hpp"

namespace orvik::tool {

struct ShowOptions {
  std::optional<std::uint16_t> tile;
  std::optional<std::uint32_t> phase;
  bool check = false;
};

[[nodiscard]] std::expected<void, ToolError> show(const std::filesystem::path& directory,
                                                  const ShowOptions& options, std::ostream& out);

}  // namespace orvik::tool
