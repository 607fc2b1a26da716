#pragma once
// Bundles: a compiled program as a directory a loader reads, a manifest
// (manifest.json) and the binary files it names. The format is documented
// in docs/bundle-format.md.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "orvik/codegen/pipeline.hpp"
#include "tool_error.hpp"

namespace orvik::tool {

inline constexpr int BUNDLE_FORMAT_VERSION = 1;

// Writes `compiled` as a bundle at `directory`, through a temporary
// directory beside it that is renamed into place: a failed write leaves an
// earlier bundle there untouched.
[[nodiscard]] std::expected<void, ToolError> write_bundle(
    const std::filesystem::path& directory, const codegen::pipeline::CompiledProgram& compiled,
    const codegen::SymbolTable& symbols);

struct BundlePhase {
  std::uint32_t id = 0;
  // Where every tile's row of the phase is placed.
  std::uint32_t address = 0;
  std::uint32_t event_cycles = 0;
};

struct BundleTile {
  std::uint16_t tile = 0;
  std::uint32_t code_address = 0;
  std::vector<std::uint32_t> code;
  std::vector<codegen::PlacedExchangeRow> rows;
};

struct Bundle {
  int version = BUNDLE_FORMAT_VERSION;
  std::uint16_t tile_count = 0;
  codegen::SymbolTable symbols;
  std::uint32_t exchange_code_start = 0;
  std::uint32_t exchange_code_end = 0;
  std::vector<BundlePhase> phases;
  std::vector<BundleTile> tiles;
};

[[nodiscard]] std::expected<Bundle, ToolError> read_bundle(const std::filesystem::path& directory);

}  // namespace orvik::tool
