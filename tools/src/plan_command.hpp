#pragma once
// `orvik plan`: plans a graph file and prints the plan, or explains why it
// cannot be planned.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>

#include "graph_file.hpp"

namespace orvik::tool {

struct PlanArgs {
  std::filesystem::path graph;
  std::uint16_t tiles = 1472;
  std::size_t beam = 16;
};

// When the configured beam runs out of tile memory, planning is retried once
// at this width.
inline constexpr std::size_t FALLBACK_BEAM_WIDTH = 128;

// The planning configuration of `plan` and `compile` alike, so that both
// tell the same story: the file's input choices, the beam, the fallback.
[[nodiscard]] codegen::mid::PipelineConfig planning_config(const GraphFile& file,
                                                           std::uint16_t tiles, std::size_t beam);

// The exit status: 0 when the plan is printed, 1 otherwise.
[[nodiscard]] int run_plan(const PlanArgs& args, std::ostream& out, std::ostream& err);

}  // namespace orvik::tool
