#pragma once
// Bundles: a compiled program as a directory a loader reads, a manifest
// (manifest.json) and the binary files it names. The format is documented
// in docs/bundle-format.md.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik/codegen/pipeline.hpp"
#include "tool_error.hpp"

namespace orvik::tool {

inline constexpr int BUNDLE_FORMAT_VERSION = 1;
// The value of the manifest's "format" field.
inline constexpr std::string_view BUNDLE_FORMAT_NAME = "orvik-bundle";
inline constexpr std::string_view BUNDLE_MANIFEST = "manifest.json";

// Writes `compiled` as a bundle at `directory`, through a temporary
// directory beside it that is renamed into place: a failed write leaves an
// earlier bundle there untouched. A directory there that is not a bundle
// (not empty, no manifest) is refused, never replaced.
[[nodiscard]] std::expected<void, ToolError> write_bundle(
    const std::filesystem::path& directory, const codegen::pipeline::CompiledProgram& compiled,
    const codegen::SymbolTable& symbols);

struct BundlePhase {
  std::uint32_t id = 0;
  // Where every tile's row of the phase is placed.
  std::uint32_t address = 0;
  std::uint32_t event_cycles = 0;
  // The words the phase takes in the exchange-code window.
  std::uint32_t row_words = 0;
  friend bool operator==(const BundlePhase&, const BundlePhase&) = default;
};

struct BundleTile {
  std::uint16_t tile = 0;
  std::uint32_t code_address = 0;
  std::vector<std::uint32_t> code;
  // The rows the tile's code calls, in the order it first calls them.
  std::vector<codegen::PlacedExchangeRow> rows;
  friend bool operator==(const BundleTile&, const BundleTile&) = default;
};

// One unit of the kernel build plan.
struct BundleUnit {
  std::string name;
  std::string source;
  std::vector<std::string> flags;
  std::vector<std::string> retained_symbols;
  friend bool operator==(const BundleUnit&, const BundleUnit&) = default;
};

struct Bundle {
  int version = BUNDLE_FORMAT_VERSION;
  std::uint16_t tile_count = 0;
  codegen::SymbolTable symbols;
  std::vector<BundleUnit> units;
  std::uint32_t exchange_code_start = 0;
  std::uint32_t exchange_code_end = 0;
  std::vector<BundlePhase> phases;
  std::vector<BundleTile> tiles;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

[[nodiscard]] std::expected<Bundle, ToolError> read_bundle(const std::filesystem::path& directory);

}  // namespace orvik::tool
