#pragma once
// Graph files: a JSON description of a computation graph (inputs,
// operations, repeats, outputs) and of the planning choices for its inputs.
// The format is documented in docs/graph-format.md.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "names.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"
#include "tool_error.hpp"

namespace orvik::tool {

struct GraphFile {
  codegen::graph::ComputeGraph graph;
  Names names;
  // Applies the file's input choices to the configuration of `tiles` tiles.
  [[nodiscard]] codegen::mid::PipelineConfig config(std::uint16_t tiles) const;

  // A fixed layout over every tile of the run, whatever its tile count.
  enum class Spread : std::uint8_t {
    // Every tile holds the whole tensor.
    Replicated,
    // The second-last axis (the rows) is split over the tiles.
    RowSharded,
    // The third-last axis (the heads) is split over the tiles.
    HeadSharded,
  };

  // One input's planning choice, as the file gives it.
  struct InputChoice {
    codegen::graph::ValueId value;
    codegen::mid::Precision precision;
    // A fixed format instead of an automatic one.
    std::optional<codegen::mid::TensorFormat> format;
    // A fixed layout over all tiles instead of an automatic one.
    std::optional<Spread> spread;

    // The fixed format on `tiles` tiles, or nothing for an automatic one.
    [[nodiscard]] std::optional<codegen::mid::TensorFormat> fixed_format(std::uint16_t tiles) const;
  };
  std::vector<InputChoice> inputs;
};

// The graph of a JSON text; `source` names it in messages (a file name).
[[nodiscard]] std::expected<GraphFile, ToolError> parse_graph(std::string_view text,
                                                              std::string_view source);
[[nodiscard]] std::expected<GraphFile, ToolError> read_graph(const std::filesystem::path& path);

}  // namespace orvik::tool
