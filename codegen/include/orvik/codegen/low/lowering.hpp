#pragma once
// The entry point of tile lowering: a planned program to its tile-level
// program.

#include <expected>

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/codegen/mid/pipeline_config.hpp"

namespace orvik::codegen::low {

// Splits every planned value into per-tile shards and every planned
// operation into per-tile kernel runs, local copies and exchange phases.
[[nodiscard]] std::expected<LowProgram, LowLoweringError> lower_to_tiles(
    const mid::MidGraph& graph, const mid::PipelineConfig& config);

}  // namespace orvik::codegen::low
